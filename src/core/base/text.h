// Text helpers. Core text is UTF-8; the limits that the protocol states count UTF-16 code units.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Velarn::Core {

// The number of UTF-16 code units that `text` (UTF-8) takes: characters outside the Basic Multilingual
// Plane count two. Invalid bytes count one unit each (they would become one replacement character).
std::size_t Utf16Length(std::string_view text);

// The longest prefix of `text` that takes at most `units` UTF-16 code units. A character that would be cut
// in half (a surrogate pair at the boundary) is left out whole.
std::string_view Utf16Prefix(std::string_view text, std::size_t units);

// True for an absent or empty text and for one made only of Unicode white space.
bool IsBlank(std::string_view text);
bool IsNullOrBlank(const std::optional<std::string>& text);

}  // namespace Velarn::Core
