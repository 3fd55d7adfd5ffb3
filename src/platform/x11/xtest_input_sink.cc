#include "platform/x11/xtest_input_sink.h"

#include <algorithm>
#include <cmath>

// X11 headers last: their macros (Status, None, Bool) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace Velarn::Platform::X11 {

namespace {

constexpr unsigned kLeftButton = 1;
constexpr unsigned kRightButton = 3;
constexpr unsigned kWheelUpButton = 4;
constexpr unsigned kWheelDownButton = 5;

int Pixel(double coordinate) { return static_cast<int>(std::lround(coordinate)); }

// The one character that `units` holds, or U+FFFD when they are not exactly one well-formed
// character.
char32_t CodePointOf(std::u16string_view units) {
  if (units.size() == 1 && (units[0] < 0xD800 || units[0] > 0xDFFF)) return units[0];
  if (units.size() == 2 && units[0] >= 0xD800 && units[0] <= 0xDBFF && units[1] >= 0xDC00 &&
      units[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(units[0]) - 0xD800) << 10) + (units[1] - 0xDC00);
  }
  return 0xFFFD;
}

}  // namespace

std::unique_ptr<XTestInputSink> XTestInputSink::Open() {
  auto connection = Connection::Open();
  if (!connection) return nullptr;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(connection->Get(), &event_base, &error_base, &major, &minor))
    return nullptr;
  return std::unique_ptr<XTestInputSink>(new XTestInputSink(std::move(connection)));
}

XTestInputSink::XTestInputSink(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {
  Display* display = connection_->Get();
  // Our fake events must not be held back by another client's grab of the server.
  XTestGrabControl(display, True);
  int min_keycode = 0;
  int max_keycode = 0;
  XDisplayKeycodes(display, &min_keycode, &max_keycode);
  const int count = max_keycode - min_keycode + 1;
  KeySym* map =
      XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode), count, &keysyms_per_keycode_);
  if (map) {
    for (int i = 0; i < count; ++i) {
      const KeySym* row = map + static_cast<std::ptrdiff_t>(i) * keysyms_per_keycode_;
      if (std::all_of(row, row + keysyms_per_keycode_, [](KeySym s) { return s == NoSymbol; })) {
        spare_.push_back(static_cast<unsigned>(min_keycode + i));
      }
    }
    XFree(map);
  }
  connection_->Sync();
}

XTestInputSink::~XTestInputSink() {
  if (!connection_->Lost()) {
    for (const unsigned keycode : keys_down_)
      XTestFakeKeyEvent(connection_->Get(), keycode, False, CurrentTime);
    for (const unsigned button : buttons_down_) {
      XTestFakeButtonEvent(connection_->Get(), button, False, CurrentTime);
    }
    Restore();
    connection_->Sync();
  }
}

void XTestInputSink::Restore() {
  if (bound_.empty()) return;
  std::vector<KeySym> none(static_cast<std::size_t>(std::max(keysyms_per_keycode_, 1)), NoSymbol);
  for (const auto& [keysym, keycode] : bound_) {
    XChangeKeyboardMapping(connection_->Get(), static_cast<int>(keycode), keysyms_per_keycode_,
                           none.data(), 1);
  }
  bound_.clear();
  last_use_.clear();
}

Rect XTestInputSink::MainDisplayBounds() { return connection_->MainDisplayBounds(); }

bool XTestInputSink::PostMouse(MouseEventType type, Point position, MouseButton button) {
  if (connection_->Lost()) return false;
  Display* display = connection_->Get();
  // X has no pointer event that carries a position and a button at once: a press or release happens
  // where the pointer is, so it is moved there first.
  XTestFakeMotionEvent(display, connection_->Screen(), Pixel(position.X), Pixel(position.Y),
                       CurrentTime);
  switch (type) {
    case MouseEventType::kMouseMoved:
    case MouseEventType::kLeftMouseDragged:
      return connection_->Sync();
    case MouseEventType::kLeftMouseDown:
    case MouseEventType::kRightMouseDown:
      return PostButton(button == MouseButton::kRight ? kRightButton : kLeftButton, true);
    case MouseEventType::kLeftMouseUp:
    case MouseEventType::kRightMouseUp:
      return PostButton(button == MouseButton::kRight ? kRightButton : kLeftButton, false);
  }
  return false;
}

bool XTestInputSink::PostButton(unsigned button, bool down) {
  XTestFakeButtonEvent(connection_->Get(), button, down ? True : False, CurrentTime);
  const bool posted = connection_->Sync();
  if (down && posted) buttons_down_.insert(button);
  if (!down) buttons_down_.erase(button);
  return posted;
}

bool XTestInputSink::PostScrollLines(std::int32_t lines) {
  if (connection_->Lost()) return false;
  // The core protocol's wheel is a pair of buttons, one click per line.
  const unsigned button = lines > 0 ? kWheelUpButton : kWheelDownButton;
  const auto clicks = static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(lines)));
  for (std::uint32_t i = 0; i < clicks; ++i) {
    XTestFakeButtonEvent(connection_->Get(), button, True, CurrentTime);
    XTestFakeButtonEvent(connection_->Get(), button, False, CurrentTime);
  }
  return connection_->Sync();
}

bool XTestInputSink::PostKey(Keysym keysym, bool down) {
  if (connection_->Lost()) return false;
  const unsigned keycode = KeycodeFor(keysym, true);
  return keycode != 0 && PostKeycode(keycode, down);
}

bool XTestInputSink::PostText(std::u16string_view units, bool down) {
  if (connection_->Lost()) return false;
  const unsigned keycode = KeycodeFor(KeysymForCodePoint(CodePointOf(units)), false);
  return keycode != 0 && PostKeycode(keycode, down);
}

bool XTestInputSink::PostKeycode(unsigned keycode, bool down) {
  XTestFakeKeyEvent(connection_->Get(), keycode, down ? True : False, CurrentTime);
  const bool posted = connection_->Sync();
  if (down && posted) keys_down_.insert(keycode);
  if (!down) keys_down_.erase(keycode);
  return posted;
}

unsigned XTestInputSink::KeycodeFor(Keysym keysym, bool layout_first) {
  Display* display = connection_->Get();
  if (layout_first) {
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    if (keycode != 0 && XkbKeycodeToKeysym(display, keycode, 0, 0) == keysym) return keycode;
  }
  if (const auto it = bound_.find(keysym); it != bound_.end()) {
    last_use_[it->second] = ++clock_;
    return it->second;
  }
  if (spare_.empty() || keysyms_per_keycode_ <= 0) return 0;

  // A spare keycode not bound yet, else the one used longest ago. Never one that is held down.
  unsigned keycode = 0;
  for (const unsigned candidate : spare_) {
    if (!last_use_.contains(candidate)) {
      keycode = candidate;
      break;
    }
  }
  if (keycode == 0) {
    std::uint64_t oldest = UINT64_MAX;
    for (const auto& [candidate, used] : last_use_) {
      if (used < oldest && !keys_down_.contains(candidate)) {
        oldest = used;
        keycode = candidate;
      }
    }
    if (keycode == 0) return 0;
    std::erase_if(bound_, [&](const auto& entry) { return entry.second == keycode; });
  }
  // The same symbol in every column: one level, one group, so modifiers and the layout group cannot
  // change it.
  std::vector<KeySym> symbols(static_cast<std::size_t>(keysyms_per_keycode_), keysym);
  XChangeKeyboardMapping(display, static_cast<int>(keycode), keysyms_per_keycode_, symbols.data(),
                         1);
  bound_[keysym] = keycode;
  last_use_[keycode] = ++clock_;
  return keycode;
}

}  // namespace Velarn::Platform::X11
