// The desktop platform on a real X server (a private Xvfb started by the test command): capture of
// a known picture through the real tools, input observed by an X client, the keymap put back, and a
// display that goes away mid-session.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "core/base/errors.h"
#include "platform/desktop_platform.h"
#include "platform/jpeg.h"
#include "platform/x11/connection.h"
#include "platform/x11/xtest_input_sink.h"
#include "tests/platform/fakes.h"
#include "tests/platform/input_messages.h"
#include "tests/platform/private_xvfb.h"
// The X client last: it brings Xlib's macros.
#include "tests/platform/x_client.h"

// clang-format off
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace Velarn::Core {
namespace {

namespace fs = std::filesystem;
namespace S = Shared;
using namespace std::chrono_literals;
using Testing::Input;
using Testing::Pointer;
using Testing::TestWindow;

// Drives DesktopPlatform against a live X server and checks it from the other side: a TestWindow,
// an X client of its own, paints the picture that captures are compared with and collects the
// events that injected input causes. The fixture gives each test a fresh scratch directory,
// settings that point at the real tools, and one io_context on which the platform's tasks are run.
// The keymap, the pointer and DISPLAY outlive a single call, so the order of steps within a test
// matters.
class X11DesktopTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X's in the buffer it is given, so the pattern is a
  // mutable string and is copied to scratch_ only once the directory exists.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velarn-x11-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override { fs::remove_all(scratch_); }

  DesktopPlatformSettings Settings() {
    DesktopPlatformSettings settings = DesktopPlatformSettings::Default();
    settings.capture_tool = VELARN_TEST_CAPTURE_TOOL;
    settings.convert_tool = VELARN_TEST_SHRINK_TOOL;
    // Temporary files land in the test's own directory, which lets a test assert that none is left
    // behind.
    settings.temp_directory = scratch_;
    settings.drag_step = 1ms;
    return settings;
  }
  // Also works when T is void, since a function may return a void expression.
  template <typename T>
  T Run(Task<T> task) {
    return Testing::RunToEnd(io_, std::move(task));
  }
  // Works out on its own where a fraction must land. 0 is the first pixel and 1 the last, hence
  // width - 1: with a width of 1920, 0.25 gives 479.75 and so 480, and 1 gives 1919. Tests compare
  // these positions exactly, so the rounding has to agree with the platform's.
  std::pair<int, int> Pixel(double x, double y, int width, int height) {
    return {static_cast<int>(std::lround(x * (width - 1))),
            static_cast<int>(std::lround(y * (height - 1)))};
  }

  boost::asio::io_context io_;
  fs::path scratch_;
};

// Samples the middle of each quadrant, far from the edges where scaling and JPEG compression blend
// colours; the tolerance of 12 covers the remaining loss. For 1600x900, quadrant 3 is read at
// (1200, 675). A wrong size ends only this helper, not the calling test.
void ExpectQuadrants(const Frame& frame, Platform::Size expected) {
  Platform::Size size;
  const auto pixels = Platform::DecodeToBgrx(frame, size);
  ASSERT_EQ(size, expected);
  for (int q = 0; q < 4; ++q) {
    const int x = (q % 2 == 0 ? 1 : 3) * size.width / 4;
    const int y = (q / 2 == 0 ? 1 : 3) * size.height / 4;
    const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * size.width + x) * 4;
    const unsigned long colour = TestWindow::kQuadrantPixels[q];
    EXPECT_NEAR(p[2], (colour >> 16) & 0xff, 12) << "red of quadrant " << q;
    EXPECT_NEAR(p[1], (colour >> 8) & 0xff, 12) << "green of quadrant " << q;
    EXPECT_NEAR(p[0], colour & 0xff, 12) << "blue of quadrant " << q;
  }
}

TEST_F(X11DesktopTest, CapturesTheMainDisplayAsABoundedJpegEvenWhenShrinkingFails) {
  TestWindow window;
  window.PaintQuadrants();
  const Platform::Size screen{window.Width(), window.Height()};
  // A smaller screen would meet the bound without any shrinking, and the size checks would prove
  // nothing.
  ASSERT_GT(std::max(screen.width, screen.height), 1600) << "run with a screen larger than a frame";

  DesktopPlatform platform(Settings());
  ExpectQuadrants(*Run(platform.Capture({})), Platform::FitLongestSide(screen, 1600));

  auto settings = Settings();
  // The scratch directory is empty, so this path names no program and the converter cannot start.
  // The capture tool's own output must then keep the bound.
  settings.convert_tool = (scratch_ / "no-such-tool").string();
  DesktopPlatform no_shrink(settings);
  ExpectQuadrants(*Run(no_shrink.Capture({})), Platform::FitLongestSide(screen, 1600));
  EXPECT_TRUE(fs::is_empty(scratch_));
}

// Capture is checked by its size and input by where the pointer ends up, both against the same
// bounds. If the two disagreed, a click would land beside what the picture shows.
TEST_F(X11DesktopTest, CaptureAndInputUseTheSameRectangle) {
  TestWindow window;
  auto connection = Platform::X11::Connection::Open();
  ASSERT_TRUE(connection);
  const auto bounds = connection->MainDisplayBounds();

  // The raw capture at full size is the frame when the converter cannot run.
  auto settings = Settings();
  // These words set no size limit, so the JPEG has the size of the captured rectangle itself.
  settings.capture_words = {"--region", "main", "--quality", "90"};
  settings.convert_tool = (scratch_ / "no-such-tool").string();
  DesktopPlatform platform(settings);
  const auto raw = *Run(platform.Capture({}));
  EXPECT_EQ(Platform::JpegSize(raw),
            (Platform::Size{static_cast<int>(bounds.Width), static_cast<int>(bounds.Height)}));

  // The far corner of the fractions is the rectangle's last pixel.
  Run(platform.Input(Pointer(S::kActionMove, 1, 1), {}));
  Window root = 0;
  Window child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // Asks the server where the pointer really is. The values used are x and y, which are relative
  // to the root window, as the bounds are.
  XQueryPointer(window.Get(), DefaultRootWindow(window.Get()), &root, &child, &x, &y, &wx, &wy,
                &mask);
  EXPECT_EQ(x, static_cast<int>(bounds.X + bounds.Width - 1));
  EXPECT_EQ(y, static_cast<int>(bounds.Y + bounds.Height - 1));
}

TEST_F(X11DesktopTest, PointerInputReachesAClientAtTheMappedPositions) {
  TestWindow window;
  const int w = window.Width();
  const int h = window.Height();
  DesktopPlatform platform(Settings());

  Run(platform.Input(Pointer(S::kActionClick, 0.25, 0.5), {}));
  Run(platform.Input(Pointer(S::kActionRightClick, 0.75, 0.25), {}));
  auto events = window.TakeEvents();
  std::vector<std::tuple<int, unsigned, int, int>> buttons;  // type, button, x, y
  for (const auto& event : events) {
    // Moving to each target causes motion events as well, so only presses and releases are
    // compared.
    if (event.type == ButtonPress || event.type == ButtonRelease) {
      buttons.emplace_back(event.type, event.xbutton.button, event.xbutton.x, event.xbutton.y);
    }
  }
  // Event positions are relative to the window, so these comparisons rely on the window covering
  // the whole display from its origin.
  const auto [cx, cy] = Pixel(0.25, 0.5, w, h);
  const auto [rx, ry] = Pixel(0.75, 0.25, w, h);
  EXPECT_EQ(buttons,
            (std::vector<std::tuple<int, unsigned, int, int>>{{ButtonPress, 1, cx, cy},
                                                              {ButtonRelease, 1, cx, cy},
                                                              {ButtonPress, 3, rx, ry},
                                                              {ButtonRelease, 3, rx, ry}}));

  // Scrolling: each Delta step is three wheel clicks the other way (down for a positive Delta).
  auto scroll = Pointer(S::kActionScroll, 0.5, 0.5);
  scroll.Delta = 2;
  Run(platform.Input(scroll, {}));
  scroll.Delta = -1;
  Run(platform.Input(scroll, {}));
  std::map<unsigned, int> wheel;
  for (const auto& event : window.TakeEvents()) {
    if (event.type == ButtonPress) ++wheel[event.xbutton.button];
  }
  // Delta 2 makes 2 * 3 = 6 presses of button 5 (down) and Delta -1 makes 3 of button 4 (up). A
  // press of another button would add an entry and fail the comparison.
  EXPECT_EQ(wheel, (std::map<unsigned, int>{{4, 3}, {5, 6}}));

  // A drag: press at the start, motion with the button held, release at the end.
  auto drag = Pointer(S::kActionDrag, 0.1, 0.2);
  drag.EndX = 0.9;
  drag.EndY = 0.8;
  Run(platform.Input(drag, {}));
  events = window.TakeEvents();
  const auto [sx, sy] = Pixel(0.1, 0.2, w, h);
  const auto [ex, ey] = Pixel(0.9, 0.8, w, h);
  std::vector<XEvent> pressed, held, released;
  for (const auto& event : events) {
    if (event.type == ButtonPress) pressed.push_back(event);
    // An event carries the button state from just before it, so the move to the starting point,
    // made before the press, is not counted.
    if (event.type == MotionNotify && (event.xmotion.state & Button1Mask)) held.push_back(event);
    if (event.type == ButtonRelease) released.push_back(event);
  }
  ASSERT_EQ(pressed.size(), 1u);
  EXPECT_EQ(std::make_pair(pressed[0].xbutton.x, pressed[0].xbutton.y), std::make_pair(sx, sy));
  ASSERT_GE(held.size(), 11u);
  // The last motion must reach the end before the button is let go, so that the release itself
  // does not jump.
  EXPECT_EQ(std::make_pair(held.back().xmotion.x, held.back().xmotion.y), std::make_pair(ex, ey));
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(std::make_pair(released[0].xbutton.x, released[0].xbutton.y), std::make_pair(ex, ey));
}

// The keysyms that the key events of `type` type, with the modifiers they carried, as a client that
// reads the current keyboard map sees them (Xlib's cached map would not follow a remapping by
// itself).
std::vector<KeySym> TypedKeysyms(const std::vector<XEvent>& events, int type) {
  // A new connection has no cached map and fetches the server's current one. Events must therefore
  // be decoded while the mappings they were typed with still stand, before Stop puts the old
  // keymap back.
  Display* reader = XOpenDisplay(nullptr);
  std::vector<KeySym> keysyms;
  for (auto event : events) {
    if (event.type != type) continue;
    // Xlib looks a key up through the display stored in its event. The loop variable is a copy, so
    // the caller's events are left unchanged.
    event.xkey.display = reader;
    keysyms.push_back(TestWindow::TypedKeysym(event));
  }
  XCloseDisplay(reader);
  return keysyms;
}

// Reads the whole map from the server as one flat list, `per` keysyms for each keycode. With
// keycodes 8 to 255 and 7 keysyms each, that is 248 * 7 = 1736 entries. The copy lets Xlib's array
// be freed here.
std::vector<KeySym> KeyboardMap(Display* display) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(display, &min, &max);
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> copy(map, map + static_cast<std::ptrdiff_t>(max - min + 1) * per);
  XFree(map);
  return copy;
}

TEST_F(X11DesktopTest, KeysAndTextTypeExactlyTheirSymbolsAndTheKeymapIsPutBack) {
  TestWindow window;
  const auto keymap_before = KeyboardMap(window.Get());
  DesktopPlatform platform(Settings());

  const std::pair<const char*, KeySym> keys[] = {
      {"Enter", XK_Return},     {"Tab", XK_Tab},
      {"Escape", XK_Escape},    {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},    {"Home", XK_Home},
      {"End", XK_End},          {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},   {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
  };
  std::vector<KeySym> expected;
  for (const auto& [name, keysym] : keys) {
    auto message = Input(S::kActionKey);
    message.Key = name;
    Run(platform.Input(message, {}));
    expected.push_back(keysym);
  }
  auto events = window.TakeEvents();
  EXPECT_EQ(TypedKeysyms(events, KeyPress), expected);
  EXPECT_EQ(TypedKeysyms(events, KeyRelease), expected);

  // Latin, Latin-1, Cyrillic, Arabic, a character outside the BMP, a capital and a line feed.
  auto text = Input(S::kActionText);
  // The literal is split before the A because a hex escape takes in every hex digit that follows:
  // \x80A would be read as one escape.
  text.Text =
      "a\xC3\xA9 \xD0\xB1\xD8\xA8\xF0\x9F\x98\x80"
      "A\n";
  Run(platform.Input(text, {}));
  // A Latin-1 character is its own keysym; others are 0x1000000 plus the code point, so the bytes
  // D0 B1 (U+0431) become 0x1000431. The line feed arrives as Return.
  const std::vector<KeySym> typed = {'a',       0xe9,      ' ', 0x1000431,
                                     0x1000628, 0x101F600, 'A', XK_Return};
  events = window.TakeEvents();
  // Decoding starts after the whole text is sent, so each character's mapping must still be in
  // place then. A keycode reused for a later character would show up here as that later one.
  EXPECT_EQ(TypedKeysyms(events, KeyPress), typed);
  EXPECT_EQ(TypedKeysyms(events, KeyRelease), typed);

  // A held Shift does not change what is typed.
  const KeyCode shift = XKeysymToKeycode(window.Get(), XK_Shift_L);
  XTestFakeKeyEvent(window.Get(), shift, True, CurrentTime);
  // The platform types over a connection of its own, so the server must have handled the Shift
  // press before those keys can arrive.
  XSync(window.Get(), False);
  text.Text = "a\xD0\xB1";
  Run(platform.Input(text, {}));
  XTestFakeKeyEvent(window.Get(), shift, False, CurrentTime);
  events = window.TakeEvents();
  std::vector<XEvent> typed_with_shift;
  for (const auto& event : events) {
    if (event.type == KeyPress && event.xkey.keycode != shift) {
      // Proves that Shift really was down; the lower-case symbols expected below would otherwise
      // show nothing.
      EXPECT_TRUE(event.xkey.state & ShiftMask);
      typed_with_shift.push_back(event);
    }
  }
  EXPECT_EQ(TypedKeysyms(typed_with_shift, KeyPress), (std::vector<KeySym>{'a', 0x1000431}));

  // The map must differ at this point, or the comparison after Stop would pass with nothing having
  // been put back.
  EXPECT_NE(KeyboardMap(window.Get()), keymap_before);
  Run(platform.Stop());
  EXPECT_EQ(KeyboardMap(window.Get()), keymap_before);
}

TEST_F(X11DesktopTest, PermissionsAndDescriptionFollowTheDisplay) {
  DesktopPlatform platform(Settings());
  EXPECT_NO_THROW(Run(platform.Prepare(true, {})));
  EXPECT_EQ(platform.Description(), DesktopPlatform::kDescriptionText);

  // The platform object stays the same, so it has to notice the missing display on later calls
  // rather than rely on what it found in Prepare.
  unsetenv("DISPLAY");
  EXPECT_EQ(platform.Description(), DesktopPlatform::kNoDisplayText);
  try {
    // The refusal must come from the call itself: the task is never run, so an error raised only
    // once it started would count as a failure here.
    auto operation = platform.Prepare(false, {});
    ADD_FAILURE() << "prepared without a display";
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.what(), std::string(DesktopPlatform::kScreenRecordingPermissionText));
  }
  EXPECT_THROW(Run(platform.Capture({})), InvalidOperationError);
  EXPECT_THROW(Run(platform.Input(Pointer(S::kActionMove, 0.5, 0.5), {})), InvalidOperationError);
  EXPECT_TRUE(fs::is_empty(scratch_));
}

TEST_F(X11DesktopTest, ALostDisplayBecomesAnErrorNotAnExit) {
  Testing::PrivateXvfb server({"-nolisten", "tcp", "-screen", "0", "640x480x24"});
  const std::string name = ":" + server.Number();
  setenv("DISPLAY", name.c_str(), 1);
  DesktopPlatform platform(Settings());
  // Makes the platform use the server while it is alive, so that what follows is a lost display
  // and not one that was never there.
  Run(platform.Input(Pointer(S::kActionMove, 0.5, 0.5), {}));

  server.Stop();
  // Xlib by default ends the process when its connection breaks, so getting past this line is part
  // of the check.
  EXPECT_THROW(Run(platform.Input(Pointer(S::kActionClick, 0.5, 0.5), {})), InvalidOperationError);
  // The first call meets the broken connection; a further one must fail with the same error as
  // well.
  EXPECT_THROW(Run(platform.Input(Pointer(S::kActionClick, 0.5, 0.5), {})), InvalidOperationError);
  EXPECT_EQ(platform.Description(), DesktopPlatform::kNoDisplayText);
  // Stopping must still complete without an error, although there is no server left to talk to.
  Run(platform.Stop());
}

}  // namespace
}  // namespace Velarn::Core
