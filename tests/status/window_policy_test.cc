#include "status/window_policy.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(windows.log, (std::vector<std::string>{"proxy 0", "proxy 3"}));
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows windows;
    windows.windows = c.windows;
    WindowPolicy policy(windows);
    policy.SetTray(true);
    policy.HideWindow(c.hidden);
    EXPECT_FALSE(windows.windows[c.hidden].visible);
    EXPECT_EQ(windows.policy_changes, c.accessory ? 1 : 0);
    EXPECT_EQ(windows.policy,
              c.accessory ? ActivationPolicy::kAccessory : ActivationPolicy::kRegular);
  }
}

// Without a tray nothing could bring a hidden window back: closing or iconifying a window leaves it
// iconified on the taskbar.
TEST(WindowPolicy, WithoutATrayAWindowIsIconifiedAndStaysOnTheTaskbar) {
  const struct {
    const char* name;
    WindowState window;
    std::vector<std::string> log;
  } cases[] = {
      {"a shown window is closed", Ordinary(), {"iconify 0"}},
      {"an iconified window (closed from the taskbar, or just iconified)",
       Ordinary(true, true),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows windows;
    windows.windows = {c.window, Ordinary(false)};
    WindowPolicy policy(windows);
    EXPECT_FALSE(policy.tray());  // none until one is seen
    policy.HideWindow(0);
    EXPECT_EQ(windows.log, c.log);
    EXPECT_TRUE(windows.windows[0].visible);
    EXPECT_TRUE(windows.windows[0].miniaturized);
    EXPECT_EQ(windows.policy_changes, 0);
  }
}

TEST(WindowPolicy, TheTrayIsFollowedAsItComesAndGoes) {
  FakeWindows windows;
  windows.windows = {Proxied(Ordinary()), Proxied(Ordinary()), Dialog(false), Ordinary(false)};
  WindowPolicy policy(windows);
  policy.SetTray(true);
  policy.HideWindow(0);
  policy.HideWindow(1);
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
  policy.HideWindow(0);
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
  EXPECT_EQ(windows.log, (std::vector<std::string>{"restore 0", "restore 1"}));
  EXPECT_TRUE(windows.windows[0].visible);
  EXPECT_FALSE(windows.windows[1].visible);
  policy.KeepWindows();  // a later update starts over
  EXPECT_TRUE(windows.windows[0].has_proxy);
}

}  // namespace
}  // namespace Velarn::Status
