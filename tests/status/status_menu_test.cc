/*
 * Drives a StatusMenu through recording fakes and checks what each choice does: codes raised
 * through a plain function, windows opened through a callback, login item calls, alerts and
 * checkmarks. A test sets up the fakes, calls the menu, then reads what they recorded. The menu
 * works on those same fake objects, so changing a fake's fields between calls changes what the
 * menu sees next. Several tests run many rows against one menu, so state left by one row reaches
 * the next unless the loop resets it.
 */
#include "status/status_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/status_texts.h"

namespace Velarn::Status {
namespace {

// Lives outside the fixture because the callback is a plain function taking only an int, with no
// way to reach a fixture object.
std::vector<int> g_codes;
void RecordCode(int code) { g_codes.push_back(code); }

// Appends every call instead of keeping the last value, so a test can tell a repeated update from
// a skipped one.
struct FakeView : IStatusView {
  std::vector<StatusTexts> shown;
  std::vector<bool> checks;
  void ShowTexts(const StatusTexts& texts) override { shown.push_back(texts); }
  void SetStartupChecked(bool checked) override { checks.push_back(checked); }
};

struct FakeLoginItem : ILoginItem {
  LoginItemStatus status = LoginItemStatus::kNotRegistered;
  // The status that a successful Register or Unregister moves to. Setting it to kRequiresApproval
  // plays a registration that succeeds but still needs the user's consent.
  LoginItemStatus status_after = LoginItemStatus::kNotRegistered;
  // Rows that expect success write {} for this, which relies on a default-constructed result
  // having ok set.
  LoginItemResult result;
  std::vector<std::string> calls;
  LoginItemStatus Status() const override { return status; }
  LoginItemResult Register() override {
    calls.push_back("register");
    // A failed call leaves the status as it was. The result carries no status, so the menu can
    // learn the new one only by asking Status() again.
    if (result.ok) status = status_after;
    return result;
  }
  LoginItemResult Unregister() override {
    calls.push_back("unregister");
    if (result.ok) status = status_after;
    return result;
  }
  void OpenSettings() override { calls.push_back("settings"); }
};

struct FakeAlerts : IAlerts {
  std::vector<std::pair<std::string, std::string>> alerts;
  void ShowAlert(std::string_view message, std::string_view informative) override {
    alerts.emplace_back(message, informative);
  }
};

class StatusMenuTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture with new fakes, but the code list outlives it and must be emptied
  // here.
  void SetUp() override { g_codes.clear(); }
  FakeView view;
  FakeLoginItem login;
  FakeAlerts alerts;
  int opened = 0;
  // Declared last because members are built in order: the fakes and the counter must exist before
  // the menu receives them, and they outlive it on destruction.
  StatusMenu menu{view, login, alerts, [this] { ++opened; }, RecordCode};
};

// Row order matters, since one menu serves all rows. The first needs a menu that was never
// updated, and the third needs the "2.0.0" set by the second to show code 2 going back to 1.
TEST_F(StatusMenuTest, ItemsRaiseTheirCodesAndTheUpdateItemFollowsTheLastUpdate) {
  const struct {
    const char* update;  // null: no update call before the choice
    MenuItemId item;
    std::vector<int> codes;
  } cases[] = {
      {nullptr, MenuItemId::kUpdate, {1}},  // before any update the item offers the check
      {"2.0.0", MenuItemId::kUpdate, {2}},
      {"", MenuItemId::kUpdate, {1}},  // the version going away turns the item back
      {"2.0.0", MenuItemId::kQuit, {3}},
      {"", MenuItemId::kState, {}},
      {"", MenuItemId::kOpen, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.item));
    // Cleared ahead of Update, so a code raised by the update itself would also fail the
    // comparison.
    g_codes.clear();
    if (c.update != nullptr) menu.Update(true, "s", c.update);
    menu.Activate(c.item);
    EXPECT_EQ(g_codes, c.codes);
  }
}

TEST_F(StatusMenuTest, UpdateShowsEveryTextEachTime) {
  menu.Update(false, "S", "");
  menu.Update(false, "S", "");
  ASSERT_EQ(view.shown.size(), 2u);  // nothing is cached between calls
  EXPECT_EQ(view.shown[1].state_line, std::string(kStateOffline) + " \u00B7 S");
}

TEST_F(StatusMenuTest, OpenItemOpensWindowsAndTerminationRaisesQuit) {
  menu.Activate(MenuItemId::kOpen);
  EXPECT_EQ(opened, 1);
  menu.Terminate();
  menu.Terminate();
  // Terminate raises the same code as the quit item, once per call. The exact list also shows that
  // the open item raised no code.
  EXPECT_EQ(g_codes, (std::vector<int>{3, 3}));
}

TEST_F(StatusMenuTest, StartupReadSetsTheCheckmark) {
  menu.ApplyStartupStatus(LoginItemStatus::kEnabled);
  menu.ApplyStartupStatus(LoginItemStatus::kRequiresApproval);
  menu.ApplyStartupStatus(LoginItemStatus::kNotRegistered);
  EXPECT_EQ(view.checks, (std::vector<bool>{true, false, false}));
}

// The status before the choice picks the call: kEnabled unregisters, the other two register. After
// a successful register, kRequiresApproval also opens the settings. A failure opens the windows
// once and shows an alert, whose text is the description or, when that is empty, the fixed advice.
TEST_F(StatusMenuTest, LoginSwitchDecisions) {
  const struct {
    const char* name;
    LoginItemStatus before;
    LoginItemStatus after;
    LoginItemResult result;
    std::vector<std::string> calls;
    int opened;
    const char* alert;  // the informative text, or null for no alert
  } cases[] = {
      {"enabled unregisters",
       LoginItemStatus::kEnabled,
       LoginItemStatus::kNotRegistered,
       {},
       {"unregister"},
       0,
       nullptr},
      {"not registered registers",
       LoginItemStatus::kNotRegistered,
       LoginItemStatus::kEnabled,
       {},
       {"register"},
       0,
       nullptr},
      {"awaiting approval registers again",
       LoginItemStatus::kRequiresApproval,
       LoginItemStatus::kEnabled,
       {},
       {"register"},
       0,
       nullptr},
      {"approval needed opens settings",
       LoginItemStatus::kNotRegistered,
       LoginItemStatus::kRequiresApproval,
       {},
       {"register", "settings"},
       0,
       nullptr},
      {"failure with a description",
       LoginItemStatus::kNotRegistered,
       LoginItemStatus::kNotRegistered,
       {false, "Cannot write x: Not a directory"},
       {"register"},
       1,
       "Cannot write x: Not a directory"},
      {"failure without a description",
       LoginItemStatus::kEnabled,
       LoginItemStatus::kEnabled,
       {false, ""},
       {"unregister"},
       1,
       kLoginFailedAdvice.data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row may have moved the status, so it is set afresh along with the recorded
    // calls.
    login.status = c.before;
    login.status_after = c.after;
    login.result = c.result;
    login.calls.clear();
    alerts.alerts.clear();
    opened = 0;
    view.checks.clear();
    menu.Activate(MenuItemId::kStartup);
    EXPECT_EQ(login.calls, c.calls);
    EXPECT_EQ(opened, c.opened);
    EXPECT_TRUE(view.checks.empty());  // the checkmark waits for the next opening of the menu
    EXPECT_TRUE(g_codes.empty());
    if (c.alert == nullptr) {
      EXPECT_TRUE(alerts.alerts.empty());
    } else {
      // Stops the test before the indexing below if no alert was recorded.
      ASSERT_EQ(alerts.alerts.size(), 1u);
      EXPECT_EQ(alerts.alerts[0].first, kLoginFailedMessage);
      EXPECT_EQ(alerts.alerts[0].second, c.alert);
    }
  }
}

// Built without the fixture, which supplies both callbacks. With null ones, the choices must
// return normally, so reaching the end is the check.
TEST(StatusMenuWithoutCallback, ChoicesAreDropped) {
  FakeView view;
  FakeLoginItem login;
  FakeAlerts alerts;
  StatusMenu menu(view, login, alerts, nullptr, nullptr);
  menu.Activate(MenuItemId::kQuit);
  menu.Activate(MenuItemId::kOpen);
  menu.Terminate();
  SUCCEED();
}

}  // namespace
}  // namespace Velarn::Status
