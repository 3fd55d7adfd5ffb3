// The desktop platform's permission checks and input algorithm against fakes of the X11 layer: what
// is posted, in which order, at which positions, and what is never posted.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/errors.h"
#include "platform/desktop_platform.h"
#include "tests/platform/fakes.h"
#include "tests/platform/input_messages.h"

namespace Velarn::Core {
namespace {

using namespace std::chrono_literals;
using Testing::RecordingSink;
using Testing::ScriptedAccess;
using Testing::SinkCall;
namespace S = Shared;
namespace X11 = Platform::X11;
using X11::MouseButton;
using X11::MouseEventType;
using What = SinkCall::What;
using Testing::Drag;
using Testing::Input;
using Testing::Key;
using Testing::Pointer;
using Testing::Scroll;
using Testing::Text;

// The platform under test shares `sink` and `access` with the test, which scripts them before a
// message is run and reads the recorded calls afterwards.
class DesktopInputTest : public ::testing::Test {
 protected:
  DesktopPlatformSettings Settings() {
    DesktopPlatformSettings settings;
    settings.access = access;
    // Every opening hands out the same sink, so the recorded calls carry on across a reopened
    // layer and only `opens` tells the difference. The lambda holds the fixture's address, so a
    // platform built from these settings must not outlive it.
    settings.open_input = [this]() -> std::shared_ptr<X11::IInputSink> {
      ++opens;
      return sink;
    };
    // Keeps the twelve steps of a drag short in real time.
    settings.drag_step = 1ms;
    return settings;
  }
  void Run(Message message, CancellationToken token = {}) {
    Testing::RunToEnd(io, platform.Input(std::move(message), token));
  }
  std::vector<SinkCall>& Calls() { return sink->calls; }

  boost::asio::io_context io;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ScriptedAccess> access = std::make_shared<ScriptedAccess>();
  int opens = 0;
  // Has to stay the last member: its initializer calls Settings, which copies `access`, and
  // members are initialized in the order of their declaration.
  DesktopPlatform platform{Settings()};
};

void ExpectMouse(const SinkCall& call, MouseEventType type, X11::Point at, MouseButton button) {
  EXPECT_EQ(call.what, What::kMouse);
  EXPECT_EQ(call.type, type);
  // These comparisons allow for the last bits of floating-point arithmetic, which computed drag
  // positions need.
  EXPECT_DOUBLE_EQ(call.position.X, at.X);
  EXPECT_DOUBLE_EQ(call.position.Y, at.Y);
  EXPECT_EQ(call.button, button);
}

TEST_F(DesktopInputTest, MapsFractionsOntoTheMainDisplayWithoutRounding) {
  struct Case {
    X11::Rect bounds;
    double x, y;
    X11::Point expected;
  };
  // A fraction is scaled by the size less one and added to the origin, so 1 lands on the last
  // pixel: 0.5 * 1439 = 719.5, and 1920 + 1279 = 3199 on the display that does not start at zero.
  const Case cases[] = {
      {{0, 0, 1440, 900}, 0, 0, {0, 0}},
      {{0, 0, 1440, 900}, 1, 1, {1439, 899}},
      {{0, 0, 1440, 900}, 0.5, 0.5, {719.5, 449.5}},
      {{1920, 120, 1280, 1024}, 0, 0, {1920, 120}},  // a main display right of another output
      {{1920, 120, 1280, 1024}, 1, 1, {3199, 1143}},
  };
  for (const auto& c : cases) {
    sink->bounds = {c.bounds};
    Calls().clear();
    Run(Pointer(S::kActionMove, c.x, c.y));
    ASSERT_EQ(Calls().size(), 1u);
    ExpectMouse(Calls()[0], MouseEventType::kMouseMoved, c.expected, MouseButton::kLeft);
  }
}

TEST_F(DesktopInputTest, ReadsTheBoundsAgainForEveryPointerMessage) {
  // The second read returns a display that has moved and shrunk, so the same fractions give 500 +
  // 100 = 600 and 100. Bounds remembered from the first message would give 1000 again.
  sink->bounds = {{0, 0, 1001, 1001}, {500, 0, 101, 101}};
  Run(Pointer(S::kActionMove, 1, 1));
  Run(Pointer(S::kActionMove, 1, 1));
  ASSERT_EQ(Calls().size(), 2u);
  EXPECT_EQ(Calls()[0].position, (X11::Point{1000, 1000}));
  EXPECT_EQ(Calls()[1].position, (X11::Point{600, 100}));
  EXPECT_EQ(sink->bounds_reads, 2);
}

TEST_F(DesktopInputTest, RefusesInvalidInputBeforeTheTokenAndBeforeAnyEvent) {
  // Everything but the kind is right here, so only the check of the kind can refuse it.
  auto wrong_kind = Pointer(S::kActionMove, 0.5, 0.5);
  wrong_kind.Kind = std::string(S::kKindJoin);
  auto no_text = Input(S::kActionText);
  // Several entries lie just past a limit: a scroll delta of 0 or 6, where the scroll test below
  // has 1 and -5 accepted, and a text of 501 characters. NaN needs care because every ordered
  // comparison with it is false.
  const Message invalid[] = {
      wrong_kind,
      Pointer("hover", 0.5, 0.5),
      Pointer(S::kActionMove, 1.5, 0.5),
      Pointer(S::kActionClick, std::numeric_limits<double>::quiet_NaN(), 0.5),
      Drag(0.1, 0.1, 0.5, -0.1),
      Scroll(0.5, 0.5, 0),
      Scroll(0.5, 0.5, 6),
      no_text,
      Text(""),
      Text(std::string(501, 'a')),
      Key("enter"),
      Key("F1"),
  };
  CancellationSource cancelled;
  cancelled.Cancel();
  for (const auto& message : invalid) {
    // With the cancelled token the error must still be the one for invalid input, which shows that
    // the message is checked before the token.
    for (const auto& token : {CancellationToken::None(), cancelled.Token()}) {
      try {
        Run(message, token);
        ADD_FAILURE() << "accepted an invalid message";
      } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(e.what(), std::string(DesktopPlatform::kInvalidInputText));
      }
    }
  }
  EXPECT_TRUE(Calls().empty());
  // The refusal comes before the input layer is even opened.
  EXPECT_EQ(opens, 0);
}

TEST_F(DesktopInputTest, ValidInputWithACancelledTokenPostsNothing) {
  CancellationSource cancelled;
  cancelled.Cancel();
  // The counterpart of the test above: the same kind of token with a valid message ends in the
  // cancellation error.
  EXPECT_THROW(Run(Pointer(S::kActionClick, 0.5, 0.5), cancelled.Token()), OperationCanceledError);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(DesktopInputTest, ScrollMovesThePointerThenTurnsEachDeltaIntoThreeLinesTheOtherWay) {
  struct Case {
    std::int32_t delta;
    std::int32_t lines;
  };
  // The lines are the delta times -3, so 2 becomes -6 and -5 becomes 15.
  for (const auto& c : {Case{2, -6}, Case{-5, 15}, Case{1, -3}}) {
    Calls().clear();
    Run(Scroll(0.5, 0.5, c.delta));
    // Exactly two calls: the move that puts the pointer in place, then a single scroll carrying
    // all the lines.
    ASSERT_EQ(Calls().size(), 2u);
    ExpectMouse(Calls()[0], MouseEventType::kMouseMoved, {719.5, 449.5}, MouseButton::kLeft);
    EXPECT_EQ(Calls()[1].what, What::kScroll);
    EXPECT_EQ(Calls()[1].lines, c.lines);
  }
}

TEST_F(DesktopInputTest, ClicksPressAndReleaseOneButtonAtOnePointWithoutAMoveBefore) {
  Run(Pointer(S::kActionClick, 0, 1));
  Run(Pointer(S::kActionRightClick, 1, 0));
  // Two calls for each click leave no room for a move before the press. The press itself carries
  // the position: the fraction 1 gives 899 down and 1439 across.
  ASSERT_EQ(Calls().size(), 4u);
  ExpectMouse(Calls()[0], MouseEventType::kLeftMouseDown, {0, 899}, MouseButton::kLeft);
  ExpectMouse(Calls()[1], MouseEventType::kLeftMouseUp, {0, 899}, MouseButton::kLeft);
  ExpectMouse(Calls()[2], MouseEventType::kRightMouseDown, {1439, 0}, MouseButton::kRight);
  ExpectMouse(Calls()[3], MouseEventType::kRightMouseUp, {1439, 0}, MouseButton::kRight);
}

TEST_F(DesktopInputTest, DragPressesThenTakesTwelveStepsAlongTheLineAndReleasesAtTheEnd) {
  // A side of 1201 spans 1200, which divides evenly by twelve. The drag covers 1200 across and
  // goes from 600 to 300 down, so each step adds 100 to x and takes 25 from y.
  sink->bounds = {{0, 0, 1201, 1201}};
  Run(Drag(0, 0.5, 1, 0.25));
  // One press, twelve steps and one release.
  ASSERT_EQ(Calls().size(), 14u);
  ExpectMouse(Calls()[0], MouseEventType::kLeftMouseDown, {0, 600}, MouseButton::kLeft);
  for (int i = 1; i <= 12; ++i) {
    ExpectMouse(Calls()[static_cast<std::size_t>(i)], MouseEventType::kLeftMouseDragged,
                {100.0 * i, 600 - 25.0 * i}, MouseButton::kLeft);
  }
  ExpectMouse(Calls()[13], MouseEventType::kLeftMouseUp, {1200, 300}, MouseButton::kLeft);
}

TEST_F(DesktopInputTest, DragToItsOwnStartStillTakesTwelveSteps) {
  // A distance of zero must not shorten the drag or disturb its positions.
  Run(Drag(0.5, 0.5, 0.5, 0.5));
  ASSERT_EQ(Calls().size(), 14u);
  for (const auto& call : Calls()) EXPECT_EQ(call.position, (X11::Point{719.5, 449.5}));
}

TEST_F(DesktopInputTest, CancelledDragStopsStepsButStillReleasesAtTheLastStep) {
  CancellationSource source;
  int dragged = 0;
  sink->on_call = [&](const SinkCall& call, std::size_t) {
    // Cancels from inside the fourth step, which itself still succeeds. The platform can notice
    // only afterwards, so no fifth step may follow.
    if (call.type == MouseEventType::kLeftMouseDragged && ++dragged == 4) source.Cancel();
    return true;
  };
  sink->bounds = {{0, 0, 1201, 1201}};
  EXPECT_THROW(Run(Drag(0, 0, 1, 0), source.Token()), OperationCanceledError);
  // The press, four steps and the release. Without the release the button would stay down after
  // the cancellation.
  ASSERT_EQ(Calls().size(), 6u);
  EXPECT_EQ(Calls()[0].type, MouseEventType::kLeftMouseDown);
  for (std::size_t i = 1; i <= 4; ++i)
    EXPECT_EQ(Calls()[i].type, MouseEventType::kLeftMouseDragged);
  // Four steps of 100 from zero: the release happens where the pointer got to, not at the end of
  // the drag at 1200.
  ExpectMouse(Calls()[5], MouseEventType::kLeftMouseUp, {400, 0}, MouseButton::kLeft);
}

TEST_F(DesktopInputTest, FailedDragStepStillReleasesAtTheLastPostedPosition) {
  sink->bounds = {{0, 0, 1201, 1201}};
  // The press has index 0, so index 3 is the third step.
  sink->on_call = [](const SinkCall&, std::size_t index) { return index != 3; };  // the third step
  try {
    Run(Drag(0, 0, 1, 0));
    ADD_FAILURE() << "a failed step went unreported";
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.what(), std::string(DesktopPlatform::kEventFailedText));
  }
  // The failed step is recorded as well: press, three steps, release.
  ASSERT_EQ(Calls().size(), 5u);
  // The third step, to 300, did not succeed, so the release goes to 200, the position of the
  // second.
  ExpectMouse(Calls()[4], MouseEventType::kLeftMouseUp, {200, 0}, MouseButton::kLeft);
}

TEST_F(DesktopInputTest, PressThatFailsIsNotFollowedByARelease) {
  // With everything failing, the press is the first and last call of each message, since a button
  // or key that did not go down needs no release.
  sink->on_call = [](const SinkCall&, std::size_t) { return false; };
  for (const auto& message : {Pointer(S::kActionClick, 0.5, 0.5), Key("Enter"), Text("x")}) {
    Calls().clear();
    EXPECT_THROW(Run(message), InvalidOperationError);
    EXPECT_EQ(Calls().size(), 1u);
  }
}

TEST_F(DesktopInputTest, ReleaseIsPostedEvenWhenItFailsAndTheFailureIsReported) {
  sink->on_call = [](const SinkCall& call, std::size_t) {
    // Fails only the releases: the left button going up for mouse calls, and `down` being false
    // for keyboard calls.
    return call.what == What::kMouse ? call.type != MouseEventType::kLeftMouseUp : call.down;
  };
  EXPECT_THROW(Run(Pointer(S::kActionClick, 0.5, 0.5)), InvalidOperationError);
  EXPECT_THROW(Run(Key("Tab")), InvalidOperationError);
  try {
    Run(Text("ab"));
    ADD_FAILURE();
  } catch (const InvalidOperationError& e) {
    // Typing reports its failure with a text of its own, not the one used for a failed drag step.
    EXPECT_EQ(e.what(), std::string(DesktopPlatform::kKeyboardEventText));
  }
  // Each press was followed by its release, and typing stopped at the first failure.
  ASSERT_EQ(Calls().size(), 6u);
  // The sixth call is the release of "a". The "b" was not tried.
  EXPECT_EQ(Calls()[5].units, u"a");
  EXPECT_FALSE(Calls()[5].down);
}

TEST_F(DesktopInputTest, TypesEachCharacterAsOnePressAndReleaseCarryingItsUtf16Units) {
  struct Case {
    std::string text;
    std::vector<std::u16string> characters;
  };
  // A character is a code point, not a byte or a UTF-16 unit: the four bytes of the emoji become
  // one press carrying two units. A byte that is not valid UTF-8 is typed as U+FFFD and the text
  // goes on after it. That literal is split because the hex escape would otherwise take in the
  // "b".
  const Case cases[] = {
      {"ab", {u"a", u"b"}},
      {"\xD8\xA8", {u"\u0628"}},              // Arabic beh, typed as itself
      {"\xF0\x9F\x98\x80", {u"\U0001F600"}},  // outside the BMP: one pair with both units
      {"a\xFF"
       "b",
       {u"a", u"\uFFFD", u"b"}},  // a byte that is not UTF-8
      {"\xC3\xA9\n", {u"\u00E9", u"\n"}},
  };
  for (const auto& c : cases) {
    Calls().clear();
    Run(Text(c.text));
    ASSERT_EQ(Calls().size(), c.characters.size() * 2) << c.text;
    for (std::size_t i = 0; i < c.characters.size(); ++i) {
      // Calls 2i and 2i + 1 belong to character i, the even one being the press and the odd one
      // the release. Both must carry the same units.
      for (const std::size_t j : {2 * i, 2 * i + 1}) {
        EXPECT_EQ(Calls()[j].what, What::kText);
        EXPECT_EQ(Calls()[j].units, c.characters[i]);
        EXPECT_EQ(Calls()[j].down, j % 2 == 0);
      }
    }
  }
}

TEST_F(DesktopInputTest, NamedKeysPressAndReleaseTheirKeysym) {
  // "Enter", "Tab" and "Backspace" have the same keysyms that KeysymForCodePoint gives for
  // newline, tab and backspace.
  const std::pair<const char*, X11::Keysym> cases[] = {
      {"Enter", 0xff0d},     {"Tab", 0xff09},       {"Escape", 0xff1b},     {"Backspace", 0xff08},
      {"Delete", 0xffff},    {"Home", 0xff50},      {"End", 0xff57},        {"ArrowUp", 0xff52},
      {"ArrowDown", 0xff54}, {"ArrowLeft", 0xff51}, {"ArrowRight", 0xff53},
  };
  for (const auto& [name, keysym] : cases) {
    Calls().clear();
    Run(Key(name));
    ASSERT_EQ(Calls().size(), 2u) << name;
    EXPECT_EQ(Calls()[0].keysym, keysym) << name;
    EXPECT_TRUE(Calls()[0].down);
    EXPECT_EQ(Calls()[1].keysym, keysym);
    EXPECT_FALSE(Calls()[1].down);
  }
}

TEST_F(DesktopInputTest, KeepsTheInputLayerUntilStopOrAFailure) {
  Run(Key("Tab"));
  Run(Key("Tab"));
  // The first key opens the layer and the second uses it again.
  EXPECT_EQ(opens, 1);
  Testing::RunToEnd(io, platform.Stop());
  Run(Key("Tab"));
  EXPECT_EQ(opens, 2);
  sink->on_call = [](const SinkCall&, std::size_t) { return false; };
  // This message still uses the layer opened after Stop. Its failure makes the platform drop that
  // layer, so the next message opens the third.
  EXPECT_THROW(Run(Key("Tab")), InvalidOperationError);
  // An empty callback lets the calls succeed again.
  sink->on_call = nullptr;
  Run(Key("Tab"));
  EXPECT_EQ(opens, 3);
}

TEST_F(DesktopInputTest, NoInputLayerIsAnInvalidOperation) {
  DesktopPlatformSettings settings = Settings();
  // The opener reports that there is no layer by returning a null pointer, which the platform has
  // to turn into an error and not use.
  settings.open_input = [] { return std::shared_ptr<X11::IInputSink>(); };
  DesktopPlatform no_display(settings);
  EXPECT_THROW(Testing::RunToEnd(io, no_display.Input(Key("Tab"), {})), InvalidOperationError);
}

// ---- Permissions and properties

TEST_F(DesktopInputTest, PrepareChecksCaptureFirstAndTrustOnlyWhenControlIsAsked) {
  struct Case {
    bool capture, trusted, control;
    std::string_view error;  // empty: success
    int requests, trust_checks;
  };
  // When capture is denied, permission is requested once and trust is not looked at, even if
  // control was asked for. Missing trust is an error only when control is asked for, and it makes
  // no request.
  const Case cases[] = {
      {true, true, true, {}, 0, 1},
      {true, false, false, {}, 0, 0},
      {true, false, true, DesktopPlatform::kAccessibilityPermissionText, 0, 1},
      {false, true, false, DesktopPlatform::kScreenRecordingPermissionText, 1, 0},
      {false, false, true, DesktopPlatform::kScreenRecordingPermissionText, 1, 0},
  };
  for (const auto& c : cases) {
    *access = ScriptedAccess{};
    // The fake is reset through the pointer, not replaced, because the platform holds its own
    // pointer to the same object.
    access->capture = c.capture;
    access->trusted = c.trusted;
    if (c.error.empty()) {
      // A cancelled token does not stop it.
      CancellationSource cancelled;
      cancelled.Cancel();
      EXPECT_NO_THROW(Testing::RunToEnd(io, platform.Prepare(c.control, cancelled.Token())));
    } else {
      // The error comes from the call itself, before any operation exists.
      try {
        // The operation is not run, so an error that appeared only on awaiting it would reach the
        // failure below.
        auto operation = platform.Prepare(c.control, {});
        ADD_FAILURE() << "no error from the call";
      } catch (const InvalidOperationError& e) {
        EXPECT_EQ(e.what(), std::string(c.error));
      }
    }
    EXPECT_EQ(access->requests, c.requests);
    EXPECT_EQ(access->trust_checks, c.trust_checks);
  }
}

TEST_F(DesktopInputTest, PropertiesAndStop) {
  EXPECT_TRUE(platform.CanHost());
  EXPECT_TRUE(platform.CanControl());
  EXPECT_EQ(platform.Description(), DesktopPlatform::kDescriptionText);
  // The next description must change at once, so reachability is asked on each call and not
  // remembered. Hosting stays possible all the same.
  access->reachable = false;
  EXPECT_EQ(platform.Description(), DesktopPlatform::kNoDisplayText);
  EXPECT_TRUE(platform.CanHost());
  Testing::RunToEnd(io, platform.Stop());
  // A second Stop, on a platform that never opened an input layer, must also complete without an
  // error.
  Testing::RunToEnd(io, platform.Stop());
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace Velarn::Core
