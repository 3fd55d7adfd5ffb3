// Base64 of RFC 4648 (standard alphabet, with padding), as transfer chunks carry it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Velarn::Core {

std::string Base64Encode(std::span<const std::uint8_t> bytes);

// Decodes strictly: the standard alphabet only, a length that is a multiple of four, padding only at the
// end, no white space and no bits left over in the last character. Anything else raises InvalidDataError.
std::vector<std::uint8_t> Base64Decode(std::string_view text);

}  // namespace Velarn::Core
