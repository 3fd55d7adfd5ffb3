// Input events posted to the X server through the XTEST extension, on a connection of its own.
//
// Typed text does not depend on the keyboard layout: each character is sent through a spare keycode
// (one without symbols) that is bound to that character alone, on every level and group, so neither
// the active layout nor a held modifier changes what it types. Bindings are kept and reused while
// the sink lives (rebinding a keycode under a client that has not yet read its last event would
// change what that event typed); the least recently used one is rebound when the spare keycodes run
// out. The sink restores every keycode it bound, and releases any key or button it left pressed,
// when it is destroyed.
//
// Threading: one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/x11/connection.h"
#include "platform/x11/input_sink.h"

namespace Velarn::Platform::X11 {

class XTestInputSink final : public IInputSink {
 public:
  // Opens a connection to the display that DISPLAY names; null when none is reachable or it lacks
  // XTEST.
  static std::unique_ptr<XTestInputSink> Open();

  XTestInputSink(const XTestInputSink&) = delete;
  XTestInputSink& operator=(const XTestInputSink&) = delete;
  ~XTestInputSink() override;

  // True once the display went away; the sink can post nothing more.
  [[nodiscard]] bool Lost() const { return connection_->Lost(); }

  Rect MainDisplayBounds() override;
  bool PostMouse(MouseEventType type, Point position, MouseButton button) override;
  bool PostScrollLines(std::int32_t lines) override;
  bool PostKey(Keysym keysym, bool down) override;
  bool PostText(std::u16string_view units, bool down) override;

 private:
  explicit XTestInputSink(std::unique_ptr<Connection> connection);

  // The keycode that produces `keysym`: a layout key at its first level when `layout_first`, else
  // (or when there is none) a spare keycode bound to it. Zero when no keycode can be had.
  unsigned KeycodeFor(Keysym keysym, bool layout_first);
  bool PostKeycode(unsigned keycode, bool down);
  bool PostButton(unsigned button, bool down);
  void Restore();

  std::unique_ptr<Connection> connection_;
  int keysyms_per_keycode_ = 0;
  std::vector<unsigned> spare_;                 // keycodes that had no symbols when the sink opened
  std::unordered_map<Keysym, unsigned> bound_;  // keysym -> spare keycode bound to it
  std::map<unsigned, std::uint64_t> last_use_;  // spare keycode -> when it was last pressed
  std::uint64_t clock_ = 0;
  std::set<unsigned> keys_down_;
  std::set<unsigned> buttons_down_;
};

}  // namespace Velarn::Platform::X11
