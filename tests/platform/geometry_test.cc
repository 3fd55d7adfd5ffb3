// The choice of the main display, the one rectangle that capture and input share.
#include "platform/x11/geometry.h"

#include <gtest/gtest.h>

#include "platform/jpeg.h"
#include "platform/x11/input_sink.h"

namespace Velarn::Platform {
namespace {

using X11::Rect;
using X11::ScreenLayout;

TEST(MainDisplayTest, IsThePrimaryOutputsCrtcElseTheWholeScreen) {
  const Rect left{0, 0, 1920, 1080};
  const Rect right{1920, 0, 1280, 1024};
  const Rect screen{0, 0, 3200, 1080};
  struct Case {
    const char* what;
    std::vector<ScreenLayout::Output> outputs;
    Rect expected;
  };
  // The screen is 3200 wide, 1920 plus 1280. The rectangle at 2000 would end at 3280, past that
  // edge, so it is rejected. When the primary output is unusable the result is the whole screen,
  // not the other output.
  const Case cases[] = {
      {"no RandR outputs", {}, screen},
      {"two outputs, the right one primary", {{false, left}, {true, right}}, right},
      {"two outputs, the left one primary", {{true, left}, {false, right}}, left},
      {"two outputs, none primary", {{false, left}, {false, right}}, screen},
      {"the primary output is off", {{true, std::nullopt}, {false, right}}, screen},
      {"the primary CRTC reaches past the screen", {{true, Rect{2000, 0, 1280, 1024}}}, screen},
      {"the primary CRTC is empty", {{true, Rect{0, 0, 0, 0}}}, screen},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(X11::ChooseMainDisplay({3200, 1080, c.outputs}), c.expected) << c.what;
  }
}

TEST(FrameSizeTest, FitsTheLongerSideWithoutEnlarging) {
  // The longer side is brought down to 1600 and the other scaled with it: 1080 * 1600 / 1920 =
  // 900. For 5000 by 2 the short side would be 0.64 and must come out as 1, not 0.
  const std::pair<Size, Size> cases[] = {
      {{1920, 1080}, {1600, 900}},  {{1080, 1920}, {900, 1600}}, {{3840, 2160}, {1600, 900}},
      {{1600, 1200}, {1600, 1200}}, {{800, 600}, {800, 600}},    {{5000, 2}, {1600, 1}},
  };
  for (const auto& [from, to] : cases)
    EXPECT_EQ(FitLongestSide(from, 1600), to) << from.width << "x" << from.height;
}

TEST(TextKeysymTest, LatinOneIsItselfOtherCharactersUseTheUnicodeRange) {
  // Outside Latin-1 the keysym is 0x1000000 plus the code point, so U+0628 gives 0x1000628. U+0085
  // is a control character and takes that form too, although it lies below 0x100. Newline, tab and
  // backspace map to the keysyms of their keys.
  const std::pair<char32_t, X11::Keysym> cases[] = {
      {U'a', 0x61},           {U'~', 0x7e},           {U'\u00e9', 0xe9},
      {U'\u00a0', 0xa0},      {U'\u0628', 0x1000628}, {U'\U0001F600', 0x101F600},
      {U'\u0085', 0x1000085}, {U'\n', 0xff0d},        {U'\t', 0xff09},
      {U'\b', 0xff08},
  };
  for (const auto& [code_point, keysym] : cases) {
    EXPECT_EQ(X11::KeysymForCodePoint(code_point), keysym) << static_cast<unsigned>(code_point);
  }
  // Key names are matched by case: "Enter" is a known name, "enter" is not.
  EXPECT_FALSE(X11::KeysymForKeyName("enter"));
  EXPECT_FALSE(X11::KeysymForKeyName(""));
}

}  // namespace
}  // namespace Velarn::Platform
