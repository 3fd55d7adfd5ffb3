#include "status/window_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Velarn::Status {
namespace {

// A window list in memory that records what the policy does to it.
struct FakeWindows : IWindowSystem {
  std::vector<WindowState> windows;
  std::vector<std::string> log;
  ActivationPolicy policy = ActivationPolicy::kRegular;
  int policy_changes = 0;
  Stamp now = 0;  // the display's point of the next request

  Stamp Now() override { return now; }
  std::vector<Window> Windows() override {
    std::vector<Window> all;
    for (std::size_t i = 0; i < windows.size(); ++i) all.push_back(i);
    return all;
  }
  WindowState State(Window w) override { return windows[w]; }
  void InstallProxy(Window w) override {
    windows[w].has_proxy = true;
    log.push_back("proxy " + std::to_string(w));
  }
  void RemoveProxy(Window w) override {
    windows[w].has_proxy = false;
    log.push_back("restore " + std::to_string(w));
  }
  void OrderOut(Window w) override {
    windows[w].visible = false;
    log.push_back("hide " + std::to_string(w));
  }
  void Miniaturize(Window w) override {
    windows[w].miniaturized = true;
    log.push_back("iconify " + std::to_string(w));
  }
  void Deminiaturize(Window w) override {
    windows[w].miniaturized = false;
    log.push_back("deiconify " + std::to_string(w));
  }
  void ShowMiniaturized(Window w) override {
    windows[w].visible = true;
    windows[w].miniaturized = true;
    log.push_back("show iconified " + std::to_string(w));
  }
  void MakeKeyAndOrderFront(Window w) override {
    windows[w].visible = true;
    log.push_back("front " + std::to_string(w));
  }
  void SetActivationPolicy(ActivationPolicy p) override {
    policy = p;
    ++policy_changes;
    log.push_back(p == ActivationPolicy::kRegular ? "regular" : "accessory");
  }
  void Activate() override { log.push_back("activate"); }
};

WindowState Ordinary(bool visible = true, bool miniaturized = false) {
  // The values are positional: the third is visibility, the fourth the iconified state and the
  // last has_proxy, which starts false.
  return {true, true, visible, miniaturized, false};
}
WindowState Dialog(bool visible = true) { return {false, true, visible, false, false}; }
WindowState NoFocus(bool visible = true) { return {false, false, visible, false, false}; }
WindowState Proxied(WindowState state) {
  state.has_proxy = true;
  return state;
}

TEST(WindowPolicy, OnlyOrdinaryWindowsGetOneProxyHoweverOftenItRuns) {
  FakeWindows windows;
  windows.windows = {Ordinary(), Dialog(), NoFocus(), Ordinary(false)};
  WindowPolicy policy(windows);
  policy.KeepWindows();
  policy.KeepWindows();
  policy.KeepWindows();
  // Window 3 is hidden and still gets its proxy. The second and third runs log nothing, because
  // InstallProxy has set has_proxy in the state they read.
  EXPECT_EQ(windows.log, (std::vector<std::string>{"proxy 0", "proxy 3"}));
}

// With a tray, closing and a fresh iconify notice both hide the window into the tray.
TEST(WindowPolicy, HidingDecidesTheActivationPolicy) {
  const struct {
    const char* name;
    std::vector<WindowState> windows;
    std::size_t hidden;
    bool accessory;
  } cases[] = {
      {"the only visible window", {Ordinary()}, 0, true},
      {"one of two visible windows", {Ordinary(), Ordinary()}, 0, false},
      {"the other one iconified does not count", {Ordinary(), Ordinary(true, true)}, 0, true},
      {"the other one hidden does not count", {Ordinary(), Ordinary(false)}, 0, true},
      {"visible dialogs and unfocusable windows do not count",
       {Ordinary(), Dialog(), NoFocus()},
       0,
       true},
      {"the last window of several", {Ordinary(false), Ordinary(false, true), Ordinary()}, 2, true},
  };
  for (const bool closed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (closed ? ", closed" : ", iconified"));
      FakeWindows windows;
      windows.windows = c.windows;
      int quits = 0;
      WindowPolicy policy(windows, [&] { return ++quits > 0; });
      policy.SetTray(true);
      if (closed) {
        policy.Closed(c.hidden);
      } else {
        policy.Iconified(c.hidden, windows.now);
      }
      EXPECT_FALSE(windows.windows[c.hidden].visible);
      EXPECT_EQ(windows.policy_changes, c.accessory ? 1 : 0);
      EXPECT_EQ(windows.policy,
                c.accessory ? ActivationPolicy::kAccessory : ActivationPolicy::kRegular);
      EXPECT_EQ(quits, 0);  // the tray's menu quits
    }
  }
}

// Without a tray nothing could bring a hidden window back and no menu offers the quit: closing a
// window asks for the orderly quit (the window stays as it is meanwhile), and an iconified window
// stays iconified on the taskbar.
TEST(WindowPolicy, WithoutATrayClosingQuitsAndAnIconifiedWindowStaysOnTheTaskbar) {
  enum class Quit { kTaken, kNobody, kNoFunction };
  const struct {
    const char* name;
    WindowState window;
    bool closed;  // or iconified
    Quit quit;
    int quits_asked;
    std::vector<std::string> log;
    bool miniaturized;
  } cases[] = {
      {"a shown window is closed", Ordinary(), true, Quit::kTaken, 1, {}, false},
      {"an iconified window is closed (from the taskbar)",
       Ordinary(true, true),
       true,
       Quit::kTaken,
       1,
       {},
       true},
      {"a window is iconified", Ordinary(true, true), false, Quit::kTaken, 0, {}, true},
      {"closed while nobody takes the quit: iconified instead",
       Ordinary(),
       true,
       Quit::kNobody,
       1,
       {"iconify 0"},
       true},
      {"closed with no quit to ask for: iconified instead",
       Ordinary(),
       true,
       Quit::kNoFunction,
       0,
       {"iconify 0"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows windows;
    windows.windows = {c.window, Ordinary(false)};
    int quits = 0;
    std::function<bool()> quit;
    if (c.quit != Quit::kNoFunction) {
      quit = [&, taken = c.quit == Quit::kTaken] {
        ++quits;
        return taken;
      };
    }
    WindowPolicy policy(windows, quit);
    EXPECT_FALSE(policy.tray());  // none until one is seen
    if (c.closed) {
      policy.Closed(0);
    } else {
      policy.Iconified(0, windows.now);
    }
    EXPECT_EQ(quits, c.quits_asked);
    EXPECT_EQ(windows.log, c.log);
    EXPECT_TRUE(windows.windows[0].visible);
    EXPECT_EQ(windows.windows[0].miniaturized, c.miniaturized);
    EXPECT_EQ(windows.policy_changes, 0);
  }
}

// The window manager may carry out a minimise and send its notice before it hears an Open that
// follows at once; the notice then arrives after the Open. Such a notice never hides what the Open
// showed; one sent after the Open reached the display does.
TEST(WindowPolicy, AnIconifyNoticeSentBeforeTheLastOpenDoesNotHide) {
  const struct {
    const char* name;
    bool opened;
    IWindowSystem::Stamp stamp;  // the Open begins at 100
    bool hidden;
  } cases[] = {
      {"sent before the Open", true, 99, false},
      {"sent once the Open's first request was served", true, 100, true},
      {"sent later", true, 150, true},
      {"no Open since the start", false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows windows;
    windows.windows = {Ordinary(), Ordinary()};
    WindowPolicy policy(windows);
    policy.SetTray(true);
    windows.now = 100;
    if (c.opened) policy.Open();
    windows.now = 200;
    windows.log.clear();
    policy.Iconified(0, c.stamp);
    EXPECT_EQ(windows.windows[0].visible, !c.hidden);
    EXPECT_EQ(windows.log,
              c.hidden ? std::vector<std::string>{"hide 0"} : std::vector<std::string>{});
    EXPECT_TRUE(windows.windows[1].visible);
  }
}

TEST(WindowPolicy, TheTrayIsFollowedAsItComesAndGoes) {
  FakeWindows windows;
  windows.windows = {Proxied(Ordinary()), Proxied(Ordinary()), Dialog(false), Ordinary(false)};
  WindowPolicy policy(windows);
  policy.SetTray(true);
  policy.Closed(0);
  policy.Iconified(1, windows.now);
  EXPECT_EQ(windows.policy, ActivationPolicy::kAccessory);
  windows.log.clear();

  // The tray goes: what it held comes back iconified, on the taskbar; windows the policy never
  // hid (a dialog, a window without a proxy) stay as they are.
  policy.SetTray(false);
  EXPECT_EQ(windows.log,
            (std::vector<std::string>{"regular", "show iconified 0", "show iconified 1"}));
  EXPECT_FALSE(windows.windows[2].visible);
  EXPECT_FALSE(windows.windows[3].visible);
  policy.SetTray(false);  // told again: nothing more
  EXPECT_EQ(windows.log.size(), 3u);

  // It comes back: closing hides again.
  windows.log.clear();
  policy.SetTray(true);
  windows.windows[0].miniaturized = false;
  policy.Closed(0);
  EXPECT_EQ(windows.log, (std::vector<std::string>{"hide 0", "accessory"}));
}

// A dialog is brought forward while it shows; one that its owner hid (an answered save panel) stays
// hidden, since only its owner knows whether anything still waits for it.
TEST(WindowPolicy, OpenComesBackRegularDeiconifiesAndFrontsFocusableWindowsInOrder) {
  FakeWindows windows;
  windows.windows = {Ordinary(false), Ordinary(false, true), Dialog(false), NoFocus(false),
                     Dialog()};
  windows.policy = ActivationPolicy::kAccessory;
  WindowPolicy policy(windows);
  policy.Open();
  EXPECT_EQ(windows.log, (std::vector<std::string>{"regular", "activate", "front 0", "deiconify 1",
                                                   "front 1", "front 4"}));
  EXPECT_FALSE(windows.windows[2].visible);
  EXPECT_FALSE(windows.windows[3].visible);
}

TEST(WindowPolicy, RestoreGivesBackEveryProxiedWindowAndLeavesVisibilityAlone) {
  FakeWindows windows;
  windows.windows = {Ordinary(), Ordinary(false), Dialog()};
  WindowPolicy policy(windows);
  policy.KeepWindows();
  windows.log.clear();
  policy.Restore();
  policy.Restore();
  // The second Restore finds has_proxy cleared and logs nothing; the dialog never had a proxy to
  // give back.
  EXPECT_EQ(windows.log, (std::vector<std::string>{"restore 0", "restore 1"}));
  EXPECT_TRUE(windows.windows[0].visible);
  EXPECT_FALSE(windows.windows[1].visible);
  policy.KeepWindows();  // a later update starts over
  EXPECT_TRUE(windows.windows[0].has_proxy);
}

}  // namespace
}  // namespace Velarn::Status
