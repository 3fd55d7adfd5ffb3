// A release version: two to four decimal fields from 0 to 2147483647 separated by ".", keeping how
// many fields it had. Ordered field by field; where one version runs out of fields it is the lower
// (1.2 < 1.2.0).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velarn::Core {

class ReleaseVersion {
 public:
  // Nothing but digits and dots: no white space, no sign, no empty field. Leading zeros are
  // allowed.
  static std::optional<ReleaseVersion> Parse(std::string_view text);

  // The fields as decimal numbers without leading zeros, as many as it has.
  [[nodiscard]] std::string Text() const;
  [[nodiscard]] std::size_t FieldCount() const { return fields_.size(); }

  friend std::strong_ordering operator<=>(const ReleaseVersion& a, const ReleaseVersion& b);
  friend bool operator==(const ReleaseVersion& a, const ReleaseVersion& b) = default;

 private:
  std::vector<std::int32_t> fields_;
};

}  // namespace Velarn::Core
