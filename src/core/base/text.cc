/*
 * Measures, cuts and classifies UTF-8 text by walking its code points with ICU. The public
 * functions share one walker and differ in what their visitor accumulates and when it stops the
 * walk.
 */
#include "core/base/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace Velarn::Core {

namespace {

// Walks `text` one code point at a time; `visit(start, end, code_point)` returns false to stop.
template <typename Visit>
void ForEachCodePoint(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 code_point = 0;
    U8_NEXT(bytes, offset, length, code_point);
    if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(offset), code_point)) return;
  }
}

// U+00E9 counts one and U+1F600 two. U8_NEXT yields a negative value for invalid bytes, which
// counts one.
std::size_t UnitsOf(UChar32 code_point) { return code_point > 0xFFFF ? 2 : 1; }

}  // namespace

std::size_t Utf16Length(std::string_view text) {
  std::size_t units = 0;
  ForEachCodePoint(text, [&](std::size_t, std::size_t, UChar32 code_point) {
    units += UnitsOf(code_point);
    return true;
  });
  return units;
}

std::string_view Utf16Prefix(std::string_view text, std::size_t units) {
  std::size_t used = 0;
  std::size_t end = 0;
  ForEachCodePoint(text, [&](std::size_t, std::size_t next, UChar32 code_point) {
    // For "a" followed by U+1F600 and a limit of 2, the second character would make 3, so `end`
    // stays at 1.
    if (used + UnitsOf(code_point) > units) return false;
    used += UnitsOf(code_point);
    end = next;
    return true;
  });
  return text.substr(0, end);
}

bool IsBlank(std::string_view text) {
  bool blank = true;
  ForEachCodePoint(text, [&](std::size_t, std::size_t, UChar32 code_point) {
    // Invalid bytes arrive as a negative value and make the text not blank.
    blank = code_point >= 0 && u_isUWhiteSpace(code_point);
    return blank;
  });
  return blank;
}

bool IsNullOrBlank(const std::optional<std::string>& text) { return !text || IsBlank(std::string_view(*text)); }

}  // namespace Velarn::Core
