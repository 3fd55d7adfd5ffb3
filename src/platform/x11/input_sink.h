// The event calls that input injection makes, one per kind of event, so that the injection's
// algorithm is independent of the window system. XTestInputSink posts them to the X server; tests
// record them.
//
// Each Post call either posts its event and returns true, or returns false when the event could not
// be made or delivered (the caller turns that into its error). Nothing is retried.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/x11/geometry.h"

namespace Velarn::Platform::X11 {

enum class MouseEventType : std::uint32_t {
  kLeftMouseDown = 1,
  kLeftMouseUp = 2,
  kRightMouseDown = 3,
  kRightMouseUp = 4,
  kMouseMoved = 5,
  kLeftMouseDragged = 6,
};

enum class MouseButton : std::uint32_t { kLeft = 0, kRight = 1 };

// An X keysym value (the X protocol's numbering, <X11/keysymdef.h>).
using Keysym = std::uint32_t;

class IInputSink {
 public:
  virtual ~IInputSink() = default;

  // The main display's bounds in screen pixels; read once per pointer message. Raises IoError when
  // the display was lost.
  virtual Rect MainDisplayBounds() = 0;
  // A pointer event at `position`: a move, a drag step (a move while the left button is held), or a
  // press or release there.
  virtual bool PostMouse(MouseEventType type, Point position, MouseButton button) = 0;
  // A wheel event in line units at the pointer's position: positive scrolls up (away from the
  // user), negative down.
  virtual bool PostScrollLines(std::int32_t lines) = 0;
  // A named key's press or release.
  virtual bool PostKey(Keysym keysym, bool down) = 0;
  // The press or release of a key that types exactly the one character whose UTF-16 form is `units`
  // (one or two code units), whatever the keyboard layout and the modifiers held.
  virtual bool PostText(std::u16string_view units, bool down) = 0;
};

// The keysym of one of the eleven key names of the input rules; none for any other text. Names are
// compared exactly.
std::optional<Keysym> KeysymForKeyName(std::string_view name);

// The keysym that types `code_point` as text: Latin-1 characters are their own keysym, the control
// characters a keyboard has a key for (tab, line feed, carriage return, backspace, escape, delete)
// that key, every other character the Unicode keysym 0x01000000 + code point.
Keysym KeysymForCodePoint(char32_t code_point);

}  // namespace Velarn::Platform::X11
