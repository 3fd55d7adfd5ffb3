/*
 * Pins down which input messages Protocol::ValidInput accepts, and which points
 * Protocol::Coordinates does. Each test builds a message with Input, sets the members its action
 * uses and checks values on both sides of each limit. Members that an action does not use are
 * sometimes given bad values, to show that they are ignored.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/wire/protocol.h"

namespace Velarn::Core {
namespace {

namespace S = Shared;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The other members keep their defaults. X and Y are then 0, which is a valid point.
Message Input(std::string_view action) { return Message{.Kind = std::string(S::kKindInput), .Action = std::string(action)}; }

TEST(InputRulesTest, CoordinatesAreFiniteFractionsBothEndsIncluded) {
  const struct {
    double x, y;
    bool valid;
  } cases[] = {
      {0, 0, true},          {1, 1, true},         {0.5, 0, true},     {-0.0, 1, true},
      {1.0000001, 0.5, false}, {-0.0001, 0.5, false}, {kNaN, 0.5, false}, {0.5, kNaN, false},
      {kInf, 0.5, false},    {0.5, -kInf, false},
  };
  // Negative zero passes because it compares equal to 0, while NaN must be refused although it is
  // neither below 0 nor above 1.
  for (const auto& c : cases) EXPECT_EQ(Protocol::Coordinates(c.x, c.y), c.valid) << c.x << "," << c.y;
}

TEST(InputRulesTest, PointerActionsNeedValidPoints) {
  for (auto action : {S::kActionMove, S::kActionClick, S::kActionRightClick}) {
    auto m = Input(action);
    m.X = 0.25;
    m.Y = 1;
    EXPECT_TRUE(Protocol::ValidInput(m)) << action;
    m.Y = 1.5;
    EXPECT_FALSE(Protocol::ValidInput(m)) << action;
  }
  auto drag = Input(S::kActionDrag);
  // A drag has two points, and a bad end refuses it even when the start is good.
  drag.X = drag.Y = 0.1;
  drag.EndX = drag.EndY = 0.9;
  EXPECT_TRUE(Protocol::ValidInput(drag));
  drag.EndX = 1.2;
  EXPECT_FALSE(Protocol::ValidInput(drag));
}

TEST(InputRulesTest, ScrollDeltaIsMinusFiveToFiveButNotZero) {
  const struct {
    std::int32_t delta;
    double x;
    bool valid;
  } cases[] = {{-5, 0.5, true}, {5, 0.5, true}, {1, 0.5, true}, {0, 0.5, false},
               {6, 0.5, false}, {-6, 0.5, false}, {1, 2, false}};
  // The last case has a good delta but x = 2, so a scroll needs a valid point as well.
  for (const auto& c : cases) {
    auto m = Input(S::kActionScroll);
    m.Delta = c.delta;
    m.X = c.x;
    EXPECT_EQ(Protocol::ValidInput(m), c.valid) << c.delta << " at " << c.x;
  }
}

TEST(InputRulesTest, TextIsOneToFiveHundredUtf16Units) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string emoji250;
  // Each emoji is four UTF-8 bytes but two UTF-16 units: 250 of them are 1000 bytes and exactly
  // 500 units, and one more makes 502.
  for (int i = 0; i < 250; ++i) emoji250 += emoji;
  const struct {
    std::optional<std::string> text;
    bool valid;
  } cases[] = {
      {std::string(500, 'a'), true}, {std::string(501, 'a'), false}, {std::string(), false},
      {std::nullopt, false},         {emoji250, true},               {emoji250 + emoji, false},
  };
  for (const auto& c : cases) {
    auto m = Input(S::kActionText);
    m.Text = c.text;
    m.X = kNaN;  // never examined for text
    m.Delta = 99;
    EXPECT_EQ(Protocol::ValidInput(m), c.valid) << (c.text ? c.text->size() : 0);
  }
}

TEST(InputRulesTest, KeyNamesMatchExactly) {
  for (auto key : S::kKeyNames) {
    auto m = Input(S::kActionKey);
    m.Key = std::string(key);
    // An infinite end point does no harm, as a key press has no point.
    m.EndY = kInf;
    EXPECT_TRUE(Protocol::ValidInput(m)) << key;
  }
  for (const char* key : {"enter", "ENTER", " Enter", "Enter ", "F1", "Space", ""}) {
    auto m = Input(S::kActionKey);
    m.Key = key;
    EXPECT_FALSE(Protocol::ValidInput(m)) << key;
  }
  // A key that is absent is refused just like the empty one above.
  auto no_key = Input(S::kActionKey);
  EXPECT_FALSE(Protocol::ValidInput(no_key));
}

TEST(InputRulesTest, KindAndActionMustMatchExactly) {
  auto m = Input(S::kActionMove);
  // Valid without setting a point, so the refusals that follow come from the kind or the action
  // alone.
  EXPECT_TRUE(Protocol::ValidInput(m));
  m.Kind = "Input";
  EXPECT_FALSE(Protocol::ValidInput(m));
  for (const char* action : {"Move", "move ", "MOVE", "", "tap"}) {
    auto other = Input(action);
    EXPECT_FALSE(Protocol::ValidInput(other)) << action;
  }
  Message no_action{.Kind = std::string(S::kKindInput)};
  EXPECT_FALSE(Protocol::ValidInput(no_action));
}

}  // namespace
}  // namespace Velarn::Core
