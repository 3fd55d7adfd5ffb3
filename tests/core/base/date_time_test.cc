#include "core/base/date_time.h"

#include <gtest/gtest.h>

namespace Velarn::Core {
namespace {

constexpr std::int64_t kTicksPerMinute = DateTimeOffset::kTicksPerMinute;

TEST(DateTimeTest, MakeCountsTicksOfLocalTimeFromYearOne) {
  EXPECT_EQ(MakeDateTime(1, 1, 1, 0, 0, 0, 0, 0)->ticks, 0);
  // 1970-01-01 is 719162 days after 0001-01-01.
  EXPECT_EQ(MakeDateTime(1970, 1, 1, 0, 0, 0, 0, 0)->ticks, 719'162LL * 1440 * kTicksPerMinute);
  EXPECT_EQ(MakeDateTime(9999, 12, 31, 23, 59, 59, 9'999'999, 0)->ticks, kMaxDateTimeTicks);
  const auto plus_two = *MakeDateTime(2024, 5, 1, 14, 0, 0, 0, 120);
  EXPECT_EQ(plus_two.UtcTicks(), MakeDateTime(2024, 5, 1, 12, 0, 0, 0, 0)->ticks);
}

TEST(DateTimeTest, MakeRefusesDaysThatDoNotExistAndUnrepresentableValues) {
  EXPECT_TRUE(MakeDateTime(2024, 2, 29, 0, 0, 0, 0, 0));
  EXPECT_FALSE(MakeDateTime(2023, 2, 29, 0, 0, 0, 0, 0));
  EXPECT_FALSE(MakeDateTime(2100, 2, 29, 0, 0, 0, 0, 0));
  EXPECT_TRUE(MakeDateTime(2000, 2, 29, 0, 0, 0, 0, 0));
  EXPECT_FALSE(MakeDateTime(2024, 4, 31, 0, 0, 0, 0, 0));
  EXPECT_FALSE(MakeDateTime(0, 1, 1, 0, 0, 0, 0, 0));
  EXPECT_FALSE(MakeDateTime(10000, 1, 1, 0, 0, 0, 0, 0));
  EXPECT_FALSE(MakeDateTime(2024, 1, 1, 24, 0, 0, 0, 0));
  EXPECT_FALSE(MakeDateTime(2024, 1, 1, 0, 0, 60, 0, 0));
  EXPECT_FALSE(MakeDateTime(2024, 1, 1, 0, 0, 0, 10'000'000, 0));
  EXPECT_FALSE(MakeDateTime(2024, 1, 1, 0, 0, 0, 0, 14 * 60 + 1));
  // The UTC instant must lie within years 1 to 9999 as well.
  EXPECT_FALSE(MakeDateTime(1, 1, 1, 0, 0, 0, 0, 60));
  EXPECT_FALSE(MakeDateTime(9999, 12, 31, 23, 0, 0, 0, -60));
}

struct FormatCase {
  DateTimeOffset value;
  const char* text;
};

TEST(DateTimeTest, FormatDropsTrailingFractionZerosAndNeverWritesZ) {
  const FormatCase cases[] = {
      {*MakeDateTime(2024, 5, 1, 14, 0, 30, 5'000'000, 120), "2024-05-01T14:00:30.5+02:00"},
      {*MakeDateTime(2024, 5, 1, 14, 0, 0, 0, 0), "2024-05-01T14:00:00+00:00"},
      {*MakeDateTime(2024, 5, 1, 14, 0, 0, 1, -330), "2024-05-01T14:00:00.0000001-05:30"},
      {*MakeDateTime(1, 1, 1, 0, 0, 0, 1'230'000, 0), "0001-01-01T00:00:00.123+00:00"},
      {*MakeDateTime(9999, 12, 31, 23, 59, 59, 9'999'999, 0), "9999-12-31T23:59:59.9999999+00:00"},
      {*MakeDateTime(2024, 12, 31, 9, 5, 7, 0, 14 * 60), "2024-12-31T09:05:07+14:00"},
  };
  for (const auto& c : cases) {
    std::string text;
    ASSERT_TRUE(AppendDateTime(text, c.value));
    EXPECT_EQ(text, c.text);
    const auto back = ParseDateTime(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->ticks, c.value.ticks) << text;
    EXPECT_EQ(back->offset_minutes, c.value.offset_minutes) << text;
  }
  std::string text = "keep";
  EXPECT_FALSE(AppendDateTime(text, DateTimeOffset{.ticks = -1}));
  EXPECT_FALSE(AppendDateTime(text, DateTimeOffset{.ticks = 0, .offset_minutes = 900}));
  EXPECT_EQ(text, "keep");
}

struct ParseCase {
  const char* text;
  bool accepted;
};

class DateTimeParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(DateTimeParseTest, AcceptsTheWrittenFormAndZOnly) {
  EXPECT_EQ(ParseDateTime(GetParam().text).has_value(), GetParam().accepted) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DateTimeParseTest,
    testing::Values(
        ParseCase{"2024-05-01T14:00:30.5+02:00", true}, ParseCase{"2024-05-01T14:00:30Z", true},
        ParseCase{"2024-05-01T14:00:30.1234567-14:00", true},
        ParseCase{"2024-05-01T14:00+02:00", true},
        ParseCase{"2024-05-01T14:00:30.12345678Z", false},
        ParseCase{"2024-05-01T14:00:30.Z", false}, ParseCase{"2024-05-01T14:00:30", false},
        ParseCase{"2024-05-01", false}, ParseCase{"2024-05-01 14:00:30Z", false},
        ParseCase{"2024-05-01t14:00:30z", false}, ParseCase{"20240501T140030Z", false},
        ParseCase{"2024-05-01T14:00:30+0200", false}, ParseCase{"2024-05-01T14:00:30+02", false},
        ParseCase{"2024-05-01T14:00:30+14:01", false},
        ParseCase{"2024-05-01T14:00:30+01:60", false}, ParseCase{"2024-05-01T24:00:00Z", false},
        ParseCase{"2024-05-01T23:59:60Z", false}, ParseCase{"2023-02-29T00:00:00Z", false},
        ParseCase{"0000-12-31T00:00:00Z", false}, ParseCase{"0001-01-01T00:00:00+01:00", false},
        ParseCase{"9999-12-31T23:59:59.9999999Z", true}, ParseCase{"2024-05-01T14:00:30Z ", false},
        ParseCase{"", false}));

}  // namespace
}  // namespace Velarn::Core
