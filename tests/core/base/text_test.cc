#include "core/base/text.h"

#include <gtest/gtest.h>

namespace Velarn::Core {
namespace {

TEST(TextTest, Utf16LengthCountsCodeUnits) {
  struct Case {
    std::string text;
    std::size_t units;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},                      // é: two UTF-8 bytes, one unit
      {"\xE4\xB8\xAD\xE6\x96\x87", 2},      // two CJK characters
      {"\xF0\x9F\x98\x80", 2},              // an emoji outside the BMP: a surrogate pair
      {"a\xF0\x9F\x98\x80" "b", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16Length(c.text), c.units) << c.text;
}

TEST(TextTest, Utf16PrefixNeverSplitsACharacter) {
  const std::string text = "ab\xF0\x9F\x98\x80" "c";  // a b [pair] c = 5 units
  EXPECT_EQ(Utf16Prefix(text, 0), "");
  EXPECT_EQ(Utf16Prefix(text, 2), "ab");
  EXPECT_EQ(Utf16Prefix(text, 3), "ab");  // the pair does not fit in one unit
  EXPECT_EQ(Utf16Prefix(text, 4), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf16Prefix(text, 50), text);
}

TEST(TextTest, IsBlankUsesUnicodeWhiteSpace) {
  EXPECT_TRUE(IsNullOrBlank(std::nullopt));
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\r\n"));
  EXPECT_TRUE(IsBlank("\xC2\xA0\xE3\x80\x80"));  // no-break space, ideographic space
  EXPECT_FALSE(IsBlank(" x "));
  EXPECT_FALSE(IsBlank("\xE2\x80\x8B"));  // zero-width space is a format character, not white space
}

}  // namespace
}  // namespace Velarn::Core
