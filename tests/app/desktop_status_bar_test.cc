// The status bar over a stand-in plug-in and a scripted host, on this thread's GLib main loop: the status
// item kept current, the release checks and their alerts, the menu's actions, quitting in order, and the
// save panel's requests.
#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/app_build.h"
#include "app/app_texts.h"
#include "app/desktop_status_bar.h"
#include "core/base/errors.h"
#include "core/endpoints/version.h"
#include "fake_status_plugin.h"

namespace Velarn::App {
namespace {

using namespace std::chrono_literals;

FakeStatus& Fake() {
  void* library = dlopen(FAKE_STATUS_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  auto* state = reinterpret_cast<FakeStatusStateFunction>(dlsym(library, "FakeStatusState"));
  return *state();
}

// Runs the main loop until `done` holds; false after `limit`.
bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Lets the loop run the work already due, so a test can see that nothing else happens.
void Settle() {
  const auto until = std::chrono::steady_clock::now() + 50ms;
  while (std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
}

struct Alert {
  std::string title;
  std::string message;
  bool download;
};

// The rest of the program as the status bar sees it; what it answers from other threads it answers from a
// thread of its own, as the core does.
class ScriptedHost final : public StatusBarHost {
 public:
  Line StatusLine() override {
    std::lock_guard lock(mutex);
    return line;
  }
  void Disconnect(std::function<void(std::exception_ptr)> done) override { disconnects.push_back(std::move(done)); }
  std::function<void()> CheckRelease(std::string relay,
                                     std::function<void(std::optional<std::string>, std::exception_ptr)> done) override {
    checks.push_back({std::move(relay), std::move(done)});
    return [this] { ++cancels; };
  }
  std::string ReleaseRelay() override { return "https://relay.example/"; }
  void QuitApplication() override { ++quits; }
  void OpenUrl(const std::string& url) override { opened.push_back(url); }
  void ShowAlert(const std::string& title, const std::string& message, bool download) override {
    alerts.push_back({title, message, download});
  }
  void Trace(const std::string& text) override { traces.push_back(text); }

  // Completes the oldest release check from another thread.
  void AnswerCheck(std::optional<std::string> version, std::exception_ptr failure = nullptr) {
    auto check = std::move(checks.front());
    checks.pop_front();
    std::thread([done = std::move(check.done), version, failure] { done(version, failure); }).join();
  }
  void AnswerDisconnect(std::exception_ptr failure = nullptr) {
    auto done = std::move(disconnects.front());
    disconnects.pop_front();
    std::thread([done = std::move(done), failure] { done(failure); }).join();
  }

  struct Check {
    std::string relay;
    std::function<void(std::optional<std::string>, std::exception_ptr)> done;
  };
  std::mutex mutex;
  Line line{false, "Not connected."};
  std::deque<std::function<void(std::exception_ptr)>> disconnects;
  std::deque<Check> checks;
  int cancels = 0;
  int quits = 0;
  std::vector<std::string> opened;
  std::vector<Alert> alerts;
  std::vector<std::string> traces;
};

class DesktopStatusBarTest : public testing::Test {
 protected:
  void SetUp() override { Fake() = FakeStatus{}; }
  std::unique_ptr<DesktopStatusBar> Make() {
    return std::make_unique<DesktopStatusBar>(host, FAKE_STATUS_PLUGIN, 20ms, std::chrono::seconds(3600));
  }
  ScriptedHost host;
};

std::exception_ptr Failure(const std::string& message) {
  return std::make_exception_ptr(Core::HttpRequestError(message));
}

TEST_F(DesktopStatusBarTest, ShowsTheItemAndFollowsTheSessionWithinItsPeriod) {
  auto bar = Make();
  EXPECT_EQ(Fake().creates, 1);
  EXPECT_EQ(Fake().action, &DesktopStatusBar::OnAction);
  ASSERT_FALSE(Fake().updates.empty());
  EXPECT_EQ(Fake().updates.front(), "0|Not connected.|");  // no newer release known: the check item
  ASSERT_EQ(host.checks.size(), 1u);  // a check at every start
  EXPECT_EQ(host.checks.front().relay, "https://relay.example/");

  {
    std::lock_guard lock(host.mutex);
    host.line = {true, "Ready."};
  }
  EXPECT_TRUE(SpinUntil([] { return Fake().updates.back() == "1|Ready.|"; }));
  bar.reset();
  EXPECT_EQ(Fake().removes, 1);
  EXPECT_EQ(host.cancels, 1);  // the running check ends with the status bar
}

TEST_F(DesktopStatusBarTest, ReleaseChecksShowEachNewVersionOnce) {
  auto bar = Make();
  const std::string version(Core::Generated::kVersionText);
  struct Step {
    bool manual;
    std::optional<std::string> result;
    bool fails;
    std::optional<std::string> alert_title;
    std::string alert_message;
    std::optional<std::string> latest;
    int traces;
  };
  const std::string title_new(kNewReleaseTitle);
  const std::string title_update(kUpdateTitle);
  const auto offered = [](const std::string& v) {
    return std::string(kNewReleaseLead) + v + std::string(kNewReleaseTrail);
  };
  const Step steps[] = {
      {false, "9.0.0", false, title_new, offered("9.0.0"), "9.0.0", 0},
      {false, "9.0.0", false, std::nullopt, "", "9.0.0", 0},  // the same version again: no alert
      {false, "9.1.0", false, title_new, offered("9.1.0"), "9.1.0", 0},
      {false, std::nullopt, true, std::nullopt, "", "9.1.0", 1},  // a failure keeps what was found
      {true, std::nullopt, true, title_update, std::string(kCheckFailedText), "9.1.0", 2},
      {false, std::nullopt, false, std::nullopt, "", std::nullopt, 2},  // nothing newer any more
      {true, std::nullopt, false, title_update, std::string(kUpToDateLead) + version, std::nullopt, 2},
      {false, "9.1.0", false, title_new, offered("9.1.0"), "9.1.0", 2},  // newer again after nothing
  };
  bool first = true;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.alert_message + (step.result ? *step.result : "none"));
    if (!first) bar->CheckUpdate(step.manual);
    first = false;
    ASSERT_EQ(host.checks.size(), 1u);
    const auto alerts = host.alerts.size();
    const auto opens = Fake().opens;
    host.AnswerCheck(step.result, step.fails ? Failure("unreachable") : nullptr);
    ASSERT_TRUE(SpinUntil([&] { return !bar->Checking(); }));
    EXPECT_EQ(bar->LatestVersion(), step.latest);
    EXPECT_EQ(static_cast<int>(host.traces.size()), step.traces);
    if (step.alert_title) {
      ASSERT_EQ(host.alerts.size(), alerts + 1);
      EXPECT_EQ(host.alerts.back().title, *step.alert_title);
      EXPECT_EQ(host.alerts.back().message, step.alert_message);
      EXPECT_EQ(host.alerts.back().download, *step.alert_title == title_new);
      EXPECT_EQ(Fake().opens, opens + 1);  // the alert brings the windows forward
    } else {
      EXPECT_EQ(host.alerts.size(), alerts);
    }
    if (!step.fails) {
      EXPECT_EQ(Fake().updates.back(), "0|Not connected.|" + step.latest.value_or(""));
    }
  }
  EXPECT_EQ(host.traces.front(), std::string(kTracePrefix) + "unreachable");
}

TEST_F(DesktopStatusBarTest, ACheckRequestedWhileOneRunsIsDropped) {
  auto bar = Make();
  DesktopStatusBar::OnAction(VL_ACTION_CHECK_UPDATES);
  bar->CheckUpdate(false);
  EXPECT_EQ(host.checks.size(), 1u);
  host.AnswerCheck(std::nullopt);
  ASSERT_TRUE(SpinUntil([&] { return !bar->Checking(); }));
  EXPECT_TRUE(host.alerts.empty());  // the automatic check that ran shows nothing
  DesktopStatusBar::OnAction(VL_ACTION_CHECK_UPDATES);
  EXPECT_EQ(host.checks.size(), 1u);
}

TEST_F(DesktopStatusBarTest, ACheckEndingAfterTheStatusBarWentIsSilent) {
  auto bar = Make();
  bar.reset();
  host.AnswerCheck(std::nullopt, Failure("cancelled"));
  Settle();
  EXPECT_TRUE(host.traces.empty());
  EXPECT_TRUE(host.alerts.empty());
}

TEST_F(DesktopStatusBarTest, MenuActions) {
  auto bar = Make();
  host.AnswerCheck(std::nullopt);
  ASSERT_TRUE(SpinUntil([&] { return !bar->Checking(); }));
  for (const int code : {0, 4, 99, -1}) DesktopStatusBar::OnAction(code);
  Settle();
  EXPECT_TRUE(host.opened.empty());
  EXPECT_TRUE(host.checks.empty());
  EXPECT_TRUE(host.disconnects.empty());

  DesktopStatusBar::OnAction(VL_ACTION_DOWNLOAD_UPDATE);
  ASSERT_EQ(host.opened.size(), 1u);
  EXPECT_EQ(host.opened.front(), kDownloadPage);
  EXPECT_TRUE(host.alerts.empty());

  // Quit: the session ends first, then the application.
  DesktopStatusBar::OnAction(VL_ACTION_QUIT);
  ASSERT_EQ(host.disconnects.size(), 1u);
  EXPECT_EQ(host.quits, 0);
  host.AnswerDisconnect();
  EXPECT_TRUE(SpinUntil([&] { return host.quits == 1; }));
}

TEST_F(DesktopStatusBarTest, AQuitThatCannotDisconnectKeepsRunningUnlessItIsTheTerminationSignal) {
  auto bar = Make();
  DesktopStatusBar::OnAction(VL_ACTION_QUIT);
  host.AnswerDisconnect(Failure("the relay is gone"));
  ASSERT_TRUE(SpinUntil([&] { return !host.alerts.empty(); }));
  EXPECT_EQ(host.alerts.back().title, kApplicationTitle);
  EXPECT_EQ(host.alerts.back().message, std::string(kQuitFailedLead) + "the relay is gone");
  EXPECT_EQ(host.quits, 0);

  // Asked again, by the signal this time: the process ends all the same.
  bar->Quit(true);
  host.AnswerDisconnect(Failure("the relay is gone"));
  EXPECT_TRUE(SpinUntil([&] { return host.quits == 1; }));
  EXPECT_EQ(host.traces.back(), std::string(kQuitFailedLead) + "the relay is gone");

  // A signal during a quit from the menu makes that quit end the process.
  host.quits = 0;
  DesktopStatusBar::OnAction(VL_ACTION_QUIT);
  bar->Quit(true);
  EXPECT_EQ(host.disconnects.size(), 1u);
  host.AnswerDisconnect(Failure("still gone"));
  EXPECT_TRUE(SpinUntil([&] { return host.quits == 1; }));
}

TEST_F(DesktopStatusBarTest, AQuitIsBoundedInTime) {
  for (const bool forced : {false, true}) {
    ScriptedHost silent;
    std::string failed;
    const auto request = QuitInOrder(silent, forced, [&](const std::string& message) { failed = message; }, 30ms);
    ASSERT_TRUE(SpinUntil([&] { return request->finished; }));
    EXPECT_EQ(silent.quits, forced ? 1 : 0);
    EXPECT_EQ(failed.empty(), forced);
    // A disconnect that answers late changes nothing.
    silent.AnswerDisconnect();
    Settle();
    EXPECT_EQ(silent.quits, forced ? 1 : 0);
  }
}

TEST_F(DesktopStatusBarTest, SavePanelRequests) {
  std::vector<std::optional<std::string>> answers;
  const auto record = [&](std::optional<std::string> path, std::exception_ptr failure) {
    EXPECT_FALSE(failure);
    answers.push_back(std::move(path));
  };
  const auto refusal = [&](const std::string& name) {
    try {
      DesktopStatusBar::SaveFile(name, record);
    } catch (const Core::InvalidOperationError& e) {
      return std::string(e.what());
    }
    return std::string("opened");
  };
  EXPECT_EQ(refusal("a.txt"), kNoStatusBarText);

  auto bar = Make();
  EXPECT_EQ(refusal("a.txt"), "opened");
  EXPECT_EQ(refusal("b.txt"), kSaveBusyText);  // the first panel stays as it is
  ASSERT_EQ(Fake().save_names, std::vector<std::string>{"a.txt"});
  Fake().save_done("/home/user/a.txt");
  EXPECT_TRUE(answers.empty());  // the waiting code runs later, never inside the plug-in's callback
  ASSERT_TRUE(SpinUntil([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers.back(), "/home/user/a.txt");

  EXPECT_EQ(refusal("c.txt"), "opened");
  Fake().save_done("");
  ASSERT_TRUE(SpinUntil([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers.back(), std::nullopt);  // cancelled

  // The status bar goes while a panel is open: the request ends with nothing at once...
  EXPECT_EQ(refusal("d.txt"), "opened");
  bar.reset();
  ASSERT_TRUE(SpinUntil([&] { return answers.size() == 3; }));
  EXPECT_EQ(answers.back(), std::nullopt);
  // ...and while that panel is still open no other opens, so its late answer can complete nothing else.
  bar = Make();
  EXPECT_EQ(refusal("e.txt"), kSaveBusyText);
  Fake().save_done("/home/user/d.txt");
  Settle();
  EXPECT_EQ(answers.size(), 3u);
  EXPECT_EQ(refusal("e.txt"), "opened");
  Fake().save_done("/home/user/e.txt");
  ASSERT_TRUE(SpinUntil([&] { return answers.size() == 4; }));
  EXPECT_EQ(answers.back(), "/home/user/e.txt");
}

TEST_F(DesktopStatusBarTest, ShowWindowNeedsAStatusBar) {
  DesktopStatusBar::ShowWindow();
  EXPECT_EQ(Fake().opens, 0);
  auto bar = Make();
  DesktopStatusBar::ShowWindow();
  EXPECT_EQ(Fake().opens, 1);
}

TEST_F(DesktopStatusBarTest, APluginThatCannotBeLoadedOrLacksAnExportFailsTheConstruction) {
  EXPECT_THROW(DesktopStatusBar(host, "/nonexistent/libVelarnStatus.so", 20ms, 3600s), Core::InvalidOperationError);
  EXPECT_THROW(DesktopStatusBar(host, FAKE_STATUS_PLUGIN_INCOMPLETE, 20ms, 3600s), Core::InvalidOperationError);
  // No status bar came of either.
  EXPECT_THROW(DesktopStatusBar::SaveFile("a.txt", [](auto, auto) {}), Core::InvalidOperationError);
  DesktopStatusBar::OnAction(VL_ACTION_DOWNLOAD_UPDATE);
  EXPECT_TRUE(host.opened.empty());
}

}  // namespace
}  // namespace Velarn::App
