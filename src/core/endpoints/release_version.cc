/*
 * Turns version text into a list of numbers and back, and orders two such lists. Parse gives
 * nothing for malformed text, so a version it returns has two to four fields. Text need not
 * restore what was parsed: "1.02" comes back as "1.2".
 */
#include "core/endpoints/release_version.h"

#include <algorithm>
#include <limits>

namespace Velarn::Core {

std::optional<ReleaseVersion> ReleaseVersion::Parse(std::string_view text) {
  ReleaseVersion version;
  std::size_t start = 0;
  for (;;) {
    // With no dot left, find returns npos and min makes it the text's end. "1.2." then yields an
    // empty last field, which is refused.
    const auto end = std::min(text.find('.', start), text.size());
    const auto field = text.substr(start, end - start);
    if (field.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : field) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
      // Testing after each digit keeps the 64-bit value from overflowing, however long the field
      // is.
      if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    version.fields_.push_back(static_cast<std::int32_t>(value));
    if (version.fields_.size() > 4) return std::nullopt;
    if (end == text.size()) break;
    start = end + 1;
  }
  if (version.fields_.size() < 2) return std::nullopt;
  return version;
}

std::string ReleaseVersion::Text() const {
  std::string text;
  for (const auto field : fields_) {
    if (!text.empty()) text += '.';
    text += std::to_string(field);
  }
  return text;
}

std::strong_ordering operator<=>(const ReleaseVersion& a, const ReleaseVersion& b) {
  // Lexicographic order is the rule: the first differing field decides, and a missing field is
  // lower than any present one.
  return std::lexicographical_compare_three_way(a.fields_.begin(), a.fields_.end(),
                                                b.fields_.begin(), b.fields_.end());
}

}  // namespace Velarn::Core
