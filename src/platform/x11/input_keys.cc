#include <array>
#include <utility>

#include "core/wire/shared_constants.h"
#include "platform/x11/input_sink.h"

// X11 headers last: their macros (Status, None, Bool) would break the headers above.
// clang-format off
#include <X11/keysym.h>
// clang-format on

namespace Velarn::Platform::X11 {

namespace S = Core::Shared;

std::optional<Keysym> KeysymForKeyName(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Keysym>, 11> kKeys = {{
      {S::kKeyEnd, XK_End},
      {S::kKeyTab, XK_Tab},
      {S::kKeyHome, XK_Home},
      {S::kKeyEnter, XK_Return},
      {S::kKeyDelete, XK_Delete},
      {S::kKeyEscape, XK_Escape},
      {S::kKeyArrowUp, XK_Up},
      {S::kKeyArrowDown, XK_Down},
      {S::kKeyArrowLeft, XK_Left},
      {S::kKeyBackspace, XK_BackSpace},
      {S::kKeyArrowRight, XK_Right},
  }};
  for (const auto& [key_name, keysym] : kKeys) {
    if (key_name == name) return keysym;
  }
  return std::nullopt;
}

Keysym KeysymForCodePoint(char32_t code_point) {
  switch (code_point) {
    case U'\t':
      return XK_Tab;
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\b':
      return XK_BackSpace;
    case U'\x1b':
      return XK_Escape;
    case U'\x7f':
      return XK_Delete;
    default:
      break;
  }
  // Latin-1's printable characters have keysyms equal to their code points; everything else,
  // Latin-1's other control characters included, takes the Unicode keysym range.
  if ((code_point >= 0x20 && code_point <= 0x7e) || (code_point >= 0xa0 && code_point <= 0xff)) {
    return code_point;
  }
  return 0x01000000u + static_cast<Keysym>(code_point);
}

}  // namespace Velarn::Platform::X11
