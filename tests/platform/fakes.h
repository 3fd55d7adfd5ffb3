// Fakes of the X11 layer's seams for the desktop platform's unit tests: a recording input sink and
// scripted permission checks.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <vector>

#include "platform/x11/input_sink.h"
#include "platform/x11/screen_access.h"
#include "support/run_to_end.h"

namespace Velarn::Testing {

namespace X11 = Platform::X11;

// One recorded call of the sink.
struct SinkCall {
  // The kind decides which fields mean anything: type, position and button for kMouse, lines for
  // kScroll, keysym and down for kKey, units and down for kText. The others keep their defaults.
  enum class What { kMouse, kScroll, kKey, kText };
  SinkCall() = default;
  explicit SinkCall(What kind) : what(kind) {}
  What what = What::kMouse;
  X11::MouseEventType type{};
  X11::Point position{};
  X11::MouseButton button{};
  std::int32_t lines = 0;
  X11::Keysym keysym = 0;
  std::u16string units;
  bool down = false;
};

// Calls are kept in the order they arrive, including those that are made to fail. `bounds` must
// hold at least one rectangle, because MainDisplayBounds indexes it without checking for an empty
// list.
class RecordingSink final : public X11::IInputSink {
 public:
  std::vector<SinkCall> calls;
  std::vector<X11::Rect> bounds{
      X11::Rect{0, 0, 1440, 900}};  // one per MainDisplayBounds call; last repeats
  int bounds_reads = 0;
  // Runs after each call is recorded; returning false makes that call fail.
  std::function<bool(const SinkCall&, std::size_t index)> on_call;

  X11::Rect MainDisplayBounds() override {
    // With two rectangles, the reads give index 0, 1, 1 and so on. `bounds_reads` is not reset
    // when a test replaces `bounds`.
    const auto index =
        std::min<std::size_t>(static_cast<std::size_t>(bounds_reads), bounds.size() - 1);
    ++bounds_reads;
    return bounds[index];
  }
  bool PostMouse(X11::MouseEventType type, X11::Point position, X11::MouseButton button) override {
    SinkCall call(SinkCall::What::kMouse);
    call.type = type;
    call.position = position;
    call.button = button;
    return Record(std::move(call));
  }
  bool PostScrollLines(std::int32_t lines) override {
    SinkCall call(SinkCall::What::kScroll);
    call.lines = lines;
    return Record(std::move(call));
  }
  bool PostKey(X11::Keysym keysym, bool down) override {
    SinkCall call(SinkCall::What::kKey);
    call.keysym = keysym;
    call.down = down;
    return Record(std::move(call));
  }
  bool PostText(std::u16string_view units, bool down) override {
    SinkCall call(SinkCall::What::kText);
    // The view need not outlive the call, so the units are copied.
    call.units = std::u16string(units);
    call.down = down;
    return Record(std::move(call));
  }

 private:
  bool Record(SinkCall call) {
    // The call is stored before the callback runs, so a failing call is recorded too and the index
    // is its own position in `calls`. That index starts again at 0 after a test clears the list.
    // Without a callback every call succeeds.
    calls.push_back(call);
    return on_call ? on_call(calls.back(), calls.size() - 1) : true;
  }
};

// The defaults describe a session in which each check passes. The counters show which checks were
// made and how often, whatever answer was scripted.
class ScriptedAccess final : public X11::IScreenAccess {
 public:
  bool wayland = false;
  bool reachable = true;
  bool capture = true;
  bool trusted = true;
  int preflights = 0;
  int requests = 0;
  int trust_checks = 0;

  bool WaylandSession() override { return wayland; }
  bool DisplayReachable() override { return reachable; }
  bool Preflight() override {
    ++preflights;
    return capture;
  }
  void Request() override { ++requests; }
  bool InputTrusted() override {
    ++trust_checks;
    return trusted;
  }
};

}  // namespace Velarn::Testing
