/*
 * Supplies the build's version as a string and checks dotted versions, filtering characters before
 * parsing each field.
 */
#include "core/host_version.h"

#include <charconv>
#include <cstdint>

#include "velarn/host_build.h"

namespace Velarn::Core::HostVersion {

std::string Text() { return std::string(kBuildVersion); }

bool Valid(std::string_view text) {
  if (text.empty() || text.size() > 25) return false;
  for (char c : text) {
    // Without this filter, from_chars would accept a minus sign, so "-1.0.0" would pass.
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  int fields = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const auto field = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches "1..2" and a trailing dot: in "1.2." the last start equals the length, giving an
    // empty field.
    if (field.empty()) return false;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // A field too long for 64 bits sets ec; 2147483648 still parses and fails the range test.
    if (ec != std::errc() || end != field.data() + field.size() || value > 2147483647) return false;
    ++fields;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return fields == 3;
}

}  // namespace Velarn::Core::HostVersion
