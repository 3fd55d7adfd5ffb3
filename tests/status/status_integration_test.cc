// The built plug-in loaded into a real GTK process under Xvfb with a window manager and a private
// session bus: what a tray reads over D-Bus, what reaches the application's callbacks, signals, a
// second copy, windows, the autostart entry, the keyring and the save panel.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "integration_support.h"
#include "status/status_texts.h"
#include "velarn_status.h"

namespace Velarn::Status::Testing {
namespace {

namespace fs = std::filesystem;

std::string S(std::string_view text) { return std::string(text); }

fs::path AutostartEntryPath(const fs::path& config) {
  return config / "autostart" / S(kAutostartFileName);
}

fs::path FreshFolder(const char* name) {
  const char* base = std::getenv("HOME");
  fs::path folder = fs::path(base != nullptr ? base : "/tmp") / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// ---------------------------------------------------------------------------------------------------
// The status item as a tray sees it.

class StatusItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(watcher.ready());
    config = FreshFolder("item-config");
    host = std::make_unique<Host>(
        std::map<std::string, std::string>{{"XDG_CONFIG_HOME", config.string()}});
    ASSERT_TRUE(host->Take("ready"));
    ASSERT_TRUE(host->Call("create", "created"));
    const auto item = watcher.WaitItem(1, host.get());
    ASSERT_TRUE(item) << host->Transcript();
    reader = std::make_unique<ItemReader>(*item);
    // The item is on the bus before its menu is filled in.
    ASSERT_TRUE(Eventually([&] { return reader->Menu().size() == 5; })) << host->Transcript();
  }

  int IdOf(std::size_t position) { return reader->Menu().at(position).id; }

  FakeWatcher watcher;
  fs::path config;
  std::unique_ptr<Host> host;
  std::unique_ptr<ItemReader> reader;
};

TEST_F(StatusItemTest, LabelTitleAndMenuFollowEachUpdate) {
  // Before the first update: no label, and the state line without a status text.
  EXPECT_EQ(reader->Property("XAyatanaLabel").value_or("?"), "");
  std::vector<MenuEntry> menu = reader->Menu();
  ASSERT_EQ(menu.size(), 5u);
  const std::string titles[] = {S(kStateOffline), S(kOpenItem), S(kStartupItem), S(kCheckItem),
                                S(kQuitItem)};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(menu[i].label, titles[i]) << i;
    EXPECT_EQ(menu[i].enabled, i != 0) << i;
  }
  EXPECT_EQ(menu[2].toggle_type, "checkmark");
  EXPECT_EQ(menu[2].toggle_state, 0);

  const struct {
    const char* online;
    const char* update;
    std::string label;
    std::string title;
    std::string state_line;
    std::string update_item;
  } steps[] = {
      {"0", "", "\xE2\x9A\xAB V", S(kTooltipPrefix) + S(kStateOffline),
       S(kStateOffline) + " \xC2\xB7 Waiting for the relay", S(kCheckItem)},
      {"1", "4.2.0", "\xF0\x9F\x9F\xA2 V \xE2\x86\x91", S(kTooltipPrefix) + S(kStateOnline),
       S(kStateOnline) + " \xC2\xB7 Waiting for the relay", S(kDownloadItemPrefix) + "4.2.0"},
      {"7", "", "\xF0\x9F\x9F\xA2 V", S(kTooltipPrefix) + S(kStateOnline),
       S(kStateOnline) + " \xC2\xB7 Waiting for the relay", S(kCheckItem)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    ASSERT_TRUE(host->Call(
        std::string("update\t") + step.online + "\tWaiting for the relay\t" + step.update,
        "updated"));
    EXPECT_EQ(reader->Property("XAyatanaLabel"), step.label);
    EXPECT_EQ(reader->Property("Title"), step.title);
    menu = reader->Menu();
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(menu[0].label, step.state_line);
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[3].label, step.update_item);
  }
}

std::string Contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A tray that draws icons only shows the application's icon: the item names it by the application's
// id, and a tray that looks that name up with the item's theme path added to the system's, as trays
// do, finds the application's own drawing in the tree the plug-in was loaded from (the build tree,
// or an installed and moved copy when the installation's check runs this test). Label, tooltip and
// menu stay as they were.
TEST_F(StatusItemTest, CarriesTheApplicationsIconWhereATrayLooksForIt) {
  EXPECT_EQ(reader->Property("IconName"), S(kApplicationId));
  const std::string themes = reader->Property("IconThemePath").value_or("");
  ASSERT_FALSE(themes.empty());
  ASSERT_TRUE(fs::path(themes).is_absolute()) << themes;

  // The system's themes give the icon theme's layout (its index); the item's path gives the icon.
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_set_custom_theme(theme, "hicolor");
  gtk_icon_theme_append_search_path(theme, themes.c_str());
  const std::string id(kApplicationId);
  GtkIconInfo* icon =
      gtk_icon_theme_lookup_icon(theme, id.c_str(), 22, static_cast<GtkIconLookupFlags>(0));
  ASSERT_NE(icon, nullptr) << "no " << id << " under " << themes;
  const fs::path found = gtk_icon_info_get_filename(icon);
  EXPECT_EQ(Contents(found), Contents(VELARN_APP_ICON)) << found;
  const fs::path tree = fs::path(PluginPath()).parent_path().parent_path().parent_path();
  const fs::path inside = found.lexically_relative(tree);
  EXPECT_TRUE(!inside.empty() && *inside.begin() != "..") << found << " lies outside " << tree;
  GError* error = nullptr;
  GdkPixbuf* drawn = gtk_icon_info_load_icon(icon, &error);
  EXPECT_NE(drawn, nullptr) << (error != nullptr ? error->message : "");
  if (drawn != nullptr) g_object_unref(drawn);
  g_clear_error(&error);
  g_object_unref(icon);
  g_object_unref(theme);

  ASSERT_TRUE(host->Call("update\t1\ts\t", "updated"));
  EXPECT_EQ(reader->Property("IconName"), S(kApplicationId));
  EXPECT_EQ(reader->Property("XAyatanaLabel"), "\xF0\x9F\x9F\xA2 V");
  EXPECT_EQ(reader->Property("Title"), S(kTooltipPrefix) + S(kStateOnline));
  EXPECT_EQ(reader->Menu().size(), 5u);
}

TEST_F(StatusItemTest, MenuItemsReachTheCallbackWithTheirCodesOnTheMainThread) {
  const struct {
    const char* update;
    std::size_t position;
    const char* action;
  } clicks[] = {
      {"", 3, "action\t1\tmain"},
      {"9.9.9", 3, "action\t2\tmain"},
      {"", 3, "action\t1\tmain"},  // the version went away: back to the check
      {"9.9.9", 4, "action\t3\tmain"},
  };
  for (const auto& click : clicks) {
    SCOPED_TRACE(click.action);
    ASSERT_TRUE(host->Call(std::string("update\t1\ts\t") + click.update, "updated"));
    reader->Click(IdOf(click.position));
    const auto line = host->Take("action");
    ASSERT_TRUE(line) << host->Transcript();
    EXPECT_EQ(*line, click.action);
  }
  // The open item brings windows back and raises no code; the state line raises nothing either.
  reader->Click(IdOf(1));
  reader->Click(IdOf(0));
  ASSERT_TRUE(host->Call("ping", "pong"));
  EXPECT_EQ(host->Count("action"), 4);
}

TEST_F(StatusItemTest, LaunchAtLoginTogglesTheAutostartEntryAndTheCheckmarkFollowsOnOpening) {
  const fs::path entry = AutostartEntryPath(config);
  reader->Click(IdOf(2));
  ASSERT_TRUE(Eventually([&] { return fs::exists(entry); })) << host->Transcript();
  struct stat info {};
  ASSERT_EQ(stat(entry.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream file(entry);
  const std::string contents((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  EXPECT_NE(contents.find("Exec=\"" VELARN_STATUS_HOST "\""), std::string::npos) << contents;
  // The checkmark is left alone by the click itself...
  EXPECT_EQ(reader->Menu().at(2).toggle_state, 0);
  // ...and follows the entry when the tray is about to show the menu.
  reader->AboutToShow();
  EXPECT_TRUE(Eventually([&] { return reader->Menu().at(2).toggle_state == 1; }));

  reader->Click(IdOf(2));
  ASSERT_TRUE(Eventually([&] { return !fs::exists(entry); }));
  reader->AboutToShow();
  EXPECT_TRUE(Eventually([&] { return reader->Menu().at(2).toggle_state == 0; }));
  // An entry switched off elsewhere counts as off.
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n";
  reader->AboutToShow();
  ASSERT_TRUE(host->Call("ping", "pong"));
  EXPECT_TRUE(Eventually([&] { return reader->Menu().at(2).toggle_state == 0; }));
  EXPECT_EQ(host->Count("action"), 0);
}

TEST_F(StatusItemTest, RemoveTakesTheItemOffTheBusAndLaterCallsDoNothing) {
  ASSERT_TRUE(host->Call("remove", "removed"));
  EXPECT_TRUE(Eventually([&] { return !reader->Property("Title").has_value(); }));
  ASSERT_TRUE(host->Call("update\t1\ts\t2.0", "updated"));
  ASSERT_TRUE(host->Call("open", "opened"));
  ASSERT_TRUE(host->Call("remove", "removed"));
  // A new item after the remove, as when the application makes a new window.
  ASSERT_TRUE(host->Call("create", "created"));
  ASSERT_TRUE(watcher.WaitItem(2, host.get())) << host->Transcript();
  EXPECT_EQ(watcher.Registered(), 2u);
}

TEST_F(StatusItemTest, QuitChosenWhileTheCallbackRemovesTheItemDoesNotCrash) {
  ASSERT_TRUE(host->Call("remove-on-quit", "ok"));
  reader->Click(IdOf(4));
  ASSERT_TRUE(host->Take("action\t3\tmain"));
  ASSERT_TRUE(host->Take("removed"));
  ASSERT_TRUE(host->Call("ping", "pong"));
}

TEST(StatusItemFailure, AnUnwritableAutostartFolderShowsTheAlertAndBringsTheWindowsBack) {
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.ready());
  const fs::path config = FreshFolder("blocked-config");
  std::ofstream((config / "autostart").string()) << "a file where the folder should be";
  Host host({{"XDG_CONFIG_HOME", config.string()}});
  ASSERT_TRUE(host.Take("ready"));
  ASSERT_TRUE(host.Call("window\tmain\tnormal", "window"));
  ASSERT_TRUE(host.Call("create", "created"));
  ASSERT_TRUE(host.Call("update\t0\ts\t", "updated"));
  ASSERT_TRUE(host.Call("close\t0", "closing"));
  ASSERT_TRUE(Eventually(
      [&] { return host.Call("windows", "windows") == "windows\t0:hidden,skip-taskbar"; }));
  const auto item = watcher.WaitItem(1, &host);
  ASSERT_TRUE(item);
  ItemReader reader(*item);
  reader.Click(reader.Menu().at(2).id);
  std::string alerts;
  ASSERT_TRUE(Eventually([&] {
    alerts = host.Call("alerts", "alerts").value_or("");
    return alerts != "alerts";
  }));
  EXPECT_EQ(alerts.rfind("alerts\t" + S(kLoginFailedMessage) + "|", 0), 0u) << alerts;
  EXPECT_NE(alerts.find("Not a directory|modal"), std::string::npos) << alerts;
  EXPECT_EQ(host.Call("windows", "windows").value_or(""), "windows\t0:shown");
  ASSERT_TRUE(host.Call("dismiss-alerts", "dismissed"));
  EXPECT_TRUE(Eventually([&] { return host.Call("alerts", "alerts") == "alerts"; }));
}

// Where no tray watches for status items, the item falls back to an icon of the tray's older kind,
// which looks for the item's theme path in the default icon theme's search path. That look-up ends
// inside the search path: here an unreadable page follows its end, so one that ran past it would
// end the host.
TEST(StatusItemWithoutTray, FallsBackToAnOlderTrayIconAndKeepsRunning) {
  Host host(std::map<std::string, std::string>{{"VELARN_TEST_GUARD_ICON_SEARCH_PATH", "1"}});
  ASSERT_TRUE(host.Take("ready"));
  ASSERT_TRUE(host.Call("create", "created"));
  ASSERT_TRUE(host.Call("update\t1\ts\t", "updated"));
  EXPECT_TRUE(Eventually([&] {
    return host.Call("tray-icons", "tray-icons").value_or("gone") == "tray-icons\t1";
  })) << host.Transcript();
  ASSERT_TRUE(host.Call("ping", "pong")) << host.Transcript();
  ASSERT_TRUE(host.Call("remove", "removed"));
  ASSERT_TRUE(host.Call("ping", "pong"));
}

// ---------------------------------------------------------------------------------------------------
// The termination signal.

TEST(TerminationSignal, BecomesQuitWhileTheItemExistsAndEndsTheProcessAfterRemove) {
  Host host;
  ASSERT_TRUE(host.Take("ready"));
  ASSERT_TRUE(host.Call("create", "created"));
  kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.Take("action").value_or(""), "action\t3\tmain");
  kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.Take("action").value_or(""), "action\t3\tmain");
  ASSERT_TRUE(host.Call("ping", "pong"));  // still running
  // Children never inherit an ignored signal.
  EXPECT_EQ(host.Call("child-sigterm", "child-sigterm").value_or(""), "child-sigterm\tdefault");

  ASSERT_TRUE(host.Call("remove", "removed"));
  kill(host.pid(), SIGTERM);
  const auto status = host.WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  EXPECT_EQ(host.Count("action"), 2);
}

TEST(TerminationSignal, RemovingInsideTheCallbackGivesTheDefaultBack) {
  Host host;
  ASSERT_TRUE(host.Take("ready"));
  ASSERT_TRUE(host.Call("create", "created"));
  ASSERT_TRUE(host.Call("remove-on-quit", "ok"));
  kill(host.pid(), SIGTERM);
  ASSERT_TRUE(host.Take("removed"));
  ASSERT_TRUE(host.Call("ping", "pong"));
  kill(host.pid(), SIGTERM);
  const auto status = host.WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

TEST(TerminationSignal, ASecondCreateLeavesOneHandler) {
  Host host;
  ASSERT_TRUE(host.Take("ready"));
  ASSERT_TRUE(host.Call("create", "created"));
  ASSERT_TRUE(host.Call("create", "created"));
  kill(host.pid(), SIGTERM);
  ASSERT_TRUE(host.Take("action\t3"));
  ASSERT_TRUE(host.Call("ping", "pong"));
  EXPECT_EQ(host.Count("action"), 1);
  ASSERT_TRUE(host.Call("remove", "removed"));
  kill(host.pid(), SIGTERM);
  const auto status = host.WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
}

// ---------------------------------------------------------------------------------------------------
// One copy per session.

TEST(SingleInstance, ASecondCopyBringsTheFirstForwardAndEndsWithoutAnItem) {
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.ready());
  Host first;
  ASSERT_TRUE(first.Take("ready"));
  ASSERT_TRUE(first.Call("window\tfirst\tnormal", "window"));
  ASSERT_TRUE(first.Call("create", "created"));
  ASSERT_TRUE(first.Call("update\t0\ts\t", "updated"));
  ASSERT_TRUE(watcher.WaitItem(1, &first));
  ASSERT_TRUE(first.Call("close\t0", "closing"));
  ASSERT_TRUE(Eventually(
      [&] { return first.Call("windows", "windows") == "windows\t0:hidden,skip-taskbar"; }));

  Host second;
  ASSERT_TRUE(second.Take("ready"));
  second.Send("create");
  const auto status = second.WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(second.Count("created"), 0);

  EXPECT_TRUE(Eventually([&] {
    return first.Call("windows", "windows").value_or("").rfind("windows\t0:shown", 0) == 0;
  }));
  ASSERT_TRUE(first.Call("ping", "pong"));
  EXPECT_EQ(watcher.Registered(), 1u);
}

// ---------------------------------------------------------------------------------------------------
// Windows hide instead of closing or iconifying while a tray shows the status item.

class WindowPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(watcher.ready());
    ASSERT_TRUE(host.Take("ready"));
    for (const char* window : {"one\tnormal", "two\tnormal", "panel\tdialog", "badge\tnofocus"}) {
      ASSERT_TRUE(host.Call(std::string("window\t") + window, "window"));
    }
    ASSERT_TRUE(host.Call("create", "created"));
    ASSERT_TRUE(host.Call("update\t1\ts\t", "updated"));
  }
  bool WindowsAre(const std::string& expected) {
    return Eventually([&] { return host.Call("windows", "windows") == "windows\t" + expected; });
  }
  FakeWatcher watcher;  // before the host: the tray is there from the start
  Host host;
};

TEST_F(WindowPolicyTest, ClosingHidesAndTheLastOrdinaryWindowTakesTheAppOffTheTaskbar) {
  ASSERT_TRUE(host.Call("close\t0", "closing"));
  EXPECT_TRUE(WindowsAre("0:hidden\t1:shown\t2:shown\t3:shown")) << host.Transcript();
  ASSERT_TRUE(host.Call("close\t1", "closing"));
  // The dialog-type and the unfocusable window are still shown but do not count.
  EXPECT_TRUE(WindowsAre("0:hidden,skip-taskbar\t1:hidden,skip-taskbar\t2:shown\t3:shown"))
      << host.Transcript();

  ASSERT_TRUE(host.Call("open", "opened"));
  EXPECT_TRUE(Eventually([&] {
    const std::string active = host.Call("active", "active").value_or("");
    return host.Call("windows", "windows") == "windows\t0:shown\t1:shown\t2:shown\t3:shown" &&
           (active == "active\t0" || active == "active\t1" || active == "active\t2");
  })) << host.Transcript();
}

// A dialog its owner hid (an answered panel) is not the policy's to show again: opening brings back
// what closing hid and what is shown, nothing else.
TEST_F(WindowPolicyTest, OpeningLeavesADialogItsOwnerHidHidden) {
  ASSERT_TRUE(host.Call("hide\t2", "hidden"));
  ASSERT_TRUE(host.Call("close\t0", "closing"));
  ASSERT_TRUE(WindowsAre("0:hidden\t1:shown\t2:hidden\t3:shown")) << host.Transcript();
  ASSERT_TRUE(host.Call("open", "opened"));
  EXPECT_TRUE(WindowsAre("0:shown\t1:shown\t2:hidden\t3:shown")) << host.Transcript();
}

TEST_F(WindowPolicyTest, IconifyingHidesAndOpeningBringsTheWindowBackDeiconified) {
  ASSERT_TRUE(host.Call("iconify\t0", "iconifying"));
  EXPECT_TRUE(Eventually([&] {
    return host.Call("windows", "windows").value_or("").rfind("windows\t0:hidden", 0) == 0;
  })) << host.Transcript();
  ASSERT_TRUE(host.Call("open", "opened"));
  EXPECT_TRUE(Eventually([&] {
    return host.Call("windows", "windows").value_or("").rfind("windows\t0:shown\t", 0) == 0;
  })) << host.Transcript();
}

// The window manager minimises the window and the application is opened before it has read that
// notice: the late notice must not hide the window that the Open showed. Every round must end
// shown; the count of those that did not is reported.
TEST_F(WindowPolicyTest, AMinimiseNoticeReadAfterOpenLeavesTheWindowShown) {
  constexpr int kRounds = 10;
  int hidden = 0;
  std::string failures;
  for (int round = 0; round < kRounds; ++round) {
    const auto state = [&] { return host.Call("state\t0", "state").value_or(""); };
    const std::string before = state();
    const int notices_before = std::stoi(before.substr(before.rfind('\t') + 1));
    ASSERT_TRUE(host.Call("minimise-open\t0", "minimised-opened")) << host.Transcript();
    // Settled: the notice has been handled, and then the window was either hidden by it or mapped
    // again by the window manager.
    std::string settled;
    ASSERT_TRUE(Eventually([&] {
      settled = state();
      const auto notices = std::stoi(settled.substr(settled.rfind('\t') + 1));
      return notices > notices_before && (settled.rfind("state\thidden", 0) == 0 ||
                                          settled.rfind("state\tshown\tnormal\tviewable", 0) == 0);
    })) << settled
        << "\n"
        << host.Transcript();
    if (settled.rfind("state\tshown", 0) != 0) {
      ++hidden;
      failures += " " + std::to_string(round + 1);
      ASSERT_TRUE(host.Call("open", "opened"));  // the next round starts from a shown window
      std::string now;
      ASSERT_TRUE(Eventually([&] {
        now = state();
        return now.rfind("state\tshown\tnormal\tviewable", 0) == 0;
      })) << settled
          << " then " << now;
    }
  }
  EXPECT_EQ(hidden, 0) << hidden << " of " << kRounds << " rounds ended hidden (rounds" << failures
                       << ")";
}

TEST_F(WindowPolicyTest, AfterRemoveClosingClosesAgain) {
  ASSERT_TRUE(host.Call("close\t0", "closing"));
  EXPECT_TRUE(WindowsAre("0:hidden\t1:shown\t2:shown\t3:shown"));
  ASSERT_TRUE(host.Call("remove", "removed"));
  EXPECT_TRUE(WindowsAre("0:hidden\t1:shown\t2:shown\t3:shown"));  // left as they were
  ASSERT_TRUE(host.Call("close\t1", "closing"));
  EXPECT_TRUE(WindowsAre("0:hidden\t1:destroyed\t2:shown\t3:shown")) << host.Transcript();
}

// Without a tray nothing could bring a hidden window back and no menu offers the quit: closing a
// window raises the quit item's code (the window stays until the application quits), an iconified
// window stays iconified on the taskbar, and the policy follows a tray that comes or goes while the
// program runs.
class WindowPolicyWithoutTray : public ::testing::Test {
 protected:
  void Start() {
    ASSERT_TRUE(host.Take("ready"));
    for (const char* window : {"one\tnormal", "two\tnormal"}) {
      ASSERT_TRUE(host.Call(std::string("window\t") + window, "window"));
    }
    ASSERT_TRUE(host.Call("create", "created"));
    ASSERT_TRUE(host.Call("update\t1\ts\t", "updated"));
  }
  std::string Windows() { return host.Call("windows", "windows").value_or("").substr(8); }
  bool WindowsAre(const std::string& expected) {
    return Eventually([&] { return Windows() == expected; });
  }
  // Closes the first window once both are shown, and waits for what the policy does: "quit" when
  // it asked for the quit, else the windows it changed.
  std::string CloseFirst() {
    if (!host.Call("open", "opened") || !WindowsAre("0:shown\t1:shown")) return "not shown";
    const int quits = host.Count("action\t3");
    host.Call("close\t0", "closing");
    std::string outcome;
    Eventually([&] {
      outcome = host.Count("action\t3") > quits ? "quit" : Windows();
      return outcome != "0:shown\t1:shown";
    });
    return outcome;
  }

  std::optional<FakeWatcher> watcher;
  Host host;
};

TEST_F(WindowPolicyWithoutTray, ClosingAsksForTheQuitAndIconifyingLeavesTheWindowOnTheTaskbar) {
  Start();
  ASSERT_TRUE(host.Call("close\t0", "closing"));
  EXPECT_EQ(host.Take("action").value_or(""), "action\t3\tmain");
  EXPECT_TRUE(WindowsAre("0:shown\t1:shown")) << host.Transcript();
  ASSERT_TRUE(host.Call("iconify\t1", "iconifying"));
  EXPECT_TRUE(WindowsAre("0:shown\t1:shown,iconified")) << host.Transcript();
  // Closed while iconified (from a taskbar's menu): the quit again, and never closed.
  ASSERT_TRUE(host.Call("close\t1", "closing"));
  EXPECT_EQ(host.Take("action").value_or(""), "action\t3\tmain");
  EXPECT_TRUE(WindowsAre("0:shown\t1:shown,iconified")) << host.Transcript();
  EXPECT_EQ(host.Count("action"), 2);

  ASSERT_TRUE(host.Call("open", "opened"));
  EXPECT_TRUE(WindowsAre("0:shown\t1:shown")) << host.Transcript();
}

TEST_F(WindowPolicyWithoutTray, ATrayThatLeavesGivesItsHiddenWindowsBackToTheTaskbar) {
  watcher.emplace();
  ASSERT_TRUE(watcher->ready());
  Start();
  ASSERT_TRUE(host.Call("close\t0", "closing"));
  ASSERT_TRUE(host.Call("close\t1", "closing"));
  ASSERT_TRUE(WindowsAre("0:hidden,skip-taskbar\t1:hidden,skip-taskbar")) << host.Transcript();

  watcher.reset();
  EXPECT_TRUE(WindowsAre("0:shown,iconified\t1:shown,iconified")) << host.Transcript();
  ASSERT_TRUE(host.Call("open", "opened"));
  EXPECT_TRUE(WindowsAre("0:shown\t1:shown")) << host.Transcript();
  EXPECT_EQ(host.Count("action"), 0);  // closed while the tray was there
  EXPECT_EQ(CloseFirst(), "quit");
}

TEST_F(WindowPolicyWithoutTray, ATrayThatComesLaterHidesClosedWindowsAgain) {
  Start();
  EXPECT_EQ(CloseFirst(), "quit");
  watcher.emplace();
  ASSERT_TRUE(watcher->ready());
  // The plug-in hears of the tray on a later turn of its loop.
  EXPECT_TRUE(Eventually([&] { return CloseFirst() == "0:hidden\t1:shown"; })) << host.Transcript();
}

TEST(WindowPolicyOrder, UpdateAndOpenBeforeCreateAndRemoveTwiceAreHarmless) {
  Host host;
  ASSERT_TRUE(host.Take("ready"));
  ASSERT_TRUE(host.Call("window\tw\tnormal", "window"));
  ASSERT_TRUE(host.Call("open", "opened"));
  ASSERT_TRUE(host.Call("update-null", "updated"));  // still puts the window under the policy
  ASSERT_TRUE(host.Call("remove", "removed"));
  ASSERT_TRUE(host.Call("remove", "removed"));
  ASSERT_TRUE(host.Call("save-null-done", "saving"));  // nobody to answer: no panel
  ASSERT_TRUE(host.Call("create-null", "created"));
  ASSERT_TRUE(host.Call("update-null", "updated"));
  kill(host.pid(), SIGTERM);  // no callback to call: dropped
  ASSERT_TRUE(host.Call("ping", "pong"));
  ASSERT_TRUE(host.Call("remove", "removed"));
}

// ---------------------------------------------------------------------------------------------------
// The keyring, through the plug-in loaded into this process.

struct Plugin {
  Plugin() {
    library = dlopen(PluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    read = reinterpret_cast<decltype(read)>(dlsym(library, "VLLoginRead"));
    save = reinterpret_cast<decltype(save)>(dlsym(library, "VLLoginSave"));
    release = reinterpret_cast<decltype(release)>(dlsym(library, "VLLoginFree"));
  }
  // The plug-in stays loaded, as in the application.
  void* library = nullptr;
  decltype(&VLLoginRead) read = nullptr;
  decltype(&VLLoginSave) save = nullptr;
  decltype(&VLLoginFree) release = nullptr;

  std::pair<int, std::optional<std::string>> Read(const std::string& account) {
    char* value = reinterpret_cast<char*>(this);
    const int status = read(account.c_str(), &value);
    std::optional<std::string> text;
    if (value != nullptr) text = value;
    release(value);
    return {status, text};
  }
};

// Every item under the plug-in's service, with all its attributes, as another keyring client sees
// them.
std::vector<std::map<std::string, std::string>> StoredItems() {
  static const SecretSchema any = [] {
    SecretSchema s{};
    s.name = "any";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  std::vector<std::map<std::string, std::string>> items;
  GList* found = secret_password_search_sync(&any, SECRET_SEARCH_ALL, nullptr, nullptr, "service",
                                             S(kLoginService).c_str(), nullptr);
  for (GList* node = found; node != nullptr; node = node->next) {
    GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(node->data));
    std::map<std::string, std::string> item;
    GHashTableIter it;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&it, attributes);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      item[static_cast<char*>(key)] = static_cast<char*>(value);
    }
    g_hash_table_unref(attributes);
    items.push_back(item);
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

TEST(Keyring, RoundTripsThroughTheSecretService) {
  Plugin plugin;
  ASSERT_NE(plugin.read, nullptr);
  const std::string a = "VelarnLogin:" + std::string(64, 'A');
  const std::string b = "VelarnLogin:" + std::string(64, 'B');
  const std::string json =
      "{\"username\":\"\xD9\x85\xD8\xB4\xD8\xBA\xD9\x84\",\"password\":\"p\\\"w\"}";
  const struct {
    const char* step;
    const std::string* account;
    std::optional<std::string> save;  // none: read only; "<delete>": delete
    int save_status;
    int read_status;
    std::optional<std::string> read_value;
  } steps[] = {
      {"never saved", &a, std::nullopt, 0, -25300, std::nullopt},
      {"delete of a missing item", &a, "<delete>", 0, -25300, std::nullopt},
      {"saved", &a, json, 0, 0, json},
      {"saved over", &a, "second", 0, 0, "second"},
      {"empty value", &b, "", 0, 0, ""},
      {"exactly 4096 bytes", &b, std::string(4096, 'x'), 0, 0, std::string(4096, 'x')},
      {"4097 bytes are written but refused on reading", &b, std::string(4097, 'y'), 0, -26275,
       std::nullopt},
      {"the other account is untouched", &a, std::nullopt, 0, 0, "second"},
      {"deleted", &b, "<delete>", 0, -25300, std::nullopt},
      {"still readable after the other's delete", &a, std::nullopt, 0, 0, "second"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    if (step.save) {
      const char* value = *step.save == "<delete>" ? nullptr : step.save->c_str();
      EXPECT_EQ(plugin.save(step.account->c_str(), value), step.save_status);
    }
    const auto [status, value] = plugin.Read(*step.account);
    EXPECT_EQ(status, step.read_status);
    EXPECT_EQ(value, step.read_value);
  }
  // One item per account, carrying the service and the account and nothing of ours besides (the
  // keyring may add its own "xdg:" bookkeeping).
  auto items = StoredItems();
  ASSERT_EQ(items.size(), 1u);
  std::erase_if(items[0], [](const auto& entry) { return entry.first.rfind("xdg:", 0) == 0; });
  EXPECT_EQ(items[0],
            (std::map<std::string, std::string>{{"service", S(kLoginService)}, {"account", a}}));
  EXPECT_EQ(plugin.save(a.c_str(), nullptr), 0);
  EXPECT_TRUE(StoredItems().empty());
}

TEST(Keyring, ThreadsReadAndWriteTheirOwnAccountsAtTheSameTime) {
  Plugin plugin;
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string account = "thread-" + std::to_string(t);
      for (int round = 0; round < 5; ++round) {
        const std::string value = account + "-" + std::to_string(round);
        if (plugin.save(account.c_str(), value.c_str()) != 0) ++failures[t];
        if (plugin.Read(account) != std::make_pair(0, std::optional<std::string>(value)))
          ++failures[t];
      }
      if (plugin.save(account.c_str(), nullptr) != 0) ++failures[t];
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// Locks every collection of the keyring, as a user's screen lock or a timeout would.
void LockKeyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  GList* collections = secret_service_get_collections(service);
  GList* locked = nullptr;
  const gint count = secret_service_lock_sync(service, collections, nullptr, &locked, &error);
  EXPECT_GT(count, 0) << (error ? error->message : "");
  g_list_free_full(locked, g_object_unref);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
}

// The read's unlock prompt cannot be answered here (no prompter on the test bus), just as when a user
// dismisses it: the item stays locked, and that is not a missing item.
TEST(KeyringLocked, AnItemThatStaysLockedIsNotReportedMissing) {
  Plugin plugin;
  const std::string account = "locked-account";
  ASSERT_EQ(plugin.save(account.c_str(), "secret"), 0);
  LockKeyring();
  const auto [status, value] = plugin.Read(account);
  EXPECT_EQ(status, -25308);  // locked, not -25300 (missing)
  EXPECT_EQ(value, std::nullopt);
  // Neither a change nor a delete pretends to have happened.
  EXPECT_EQ(plugin.save(account.c_str(), "changed"), -25308);
  EXPECT_EQ(plugin.save(account.c_str(), nullptr), -25308);
  EXPECT_EQ(StoredItems().size(), 1u);
}

TEST(Keyring, BadArgumentsAreRefused) {
  Plugin plugin;
  char* value = reinterpret_cast<char*>(&plugin);
  EXPECT_EQ(plugin.read(nullptr, &value), VL_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(plugin.read("a", nullptr), VL_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(plugin.save(nullptr, "x"), VL_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(plugin.save("\xFF\xFE not UTF-8", "x"), VL_STATUS_INVALID_ARGUMENT);
  plugin.release(nullptr);
}

// Run without a keyring daemon, or without any bus: a status number, and nothing written anywhere.
TEST(KeyringAbsent, EveryCallReportsNotAvailableAndNothingIsWritten) {
  Plugin plugin;
  const fs::path home = std::getenv("HOME");
  const auto files_before =
      std::distance(fs::recursive_directory_iterator(home), fs::recursive_directory_iterator());
  EXPECT_EQ(plugin.Read("acct"),
            std::make_pair(int{VL_STATUS_NOT_AVAILABLE}, std::optional<std::string>()));
  EXPECT_EQ(plugin.save("acct", "secret"), VL_STATUS_NOT_AVAILABLE);
  EXPECT_EQ(plugin.save("acct", nullptr), VL_STATUS_NOT_AVAILABLE);
  const auto files_after =
      std::distance(fs::recursive_directory_iterator(home), fs::recursive_directory_iterator());
  EXPECT_EQ(files_after, files_before);
}

TEST(NoBus, TheStatusFunctionsCarryOnWithoutABus) {
  Host host;
  ASSERT_TRUE(host.Take("ready"));
  ASSERT_TRUE(host.Call("window\tw\tnormal", "window"));
  ASSERT_TRUE(host.Call("create", "created"));
  ASSERT_TRUE(host.Call("update\t1\ts\t2.0", "updated"));
  kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.Take("action").value_or(""), "action\t3\tmain");
  ASSERT_TRUE(host.Call("close\t0", "closing"));
  ASSERT_TRUE(host.Call("open", "opened"));
  ASSERT_TRUE(host.Call("remove", "removed"));
}

// ---------------------------------------------------------------------------------------------------
// The save panel, answered by a user at the keyboard.

// Bounded: a window that never shows or never takes the focus fails the step instead of the run.
int Xdotool(const std::string& arguments) {
  return std::system(("timeout 20 xdotool " + arguments + " >/dev/null 2>&1").c_str());
}

class SavePanelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.Take("ready")); }
  // The panel's window, found by its title once it is shown, is given the keyboard.
  bool FocusPanel() {
    return Xdotool("search --sync --onlyvisible --name 'Velarn$' windowactivate --sync") == 0;
  }
  Host host;
};

TEST_F(SavePanelTest, ChoosingAPlaceReportsItsPathOnceAndCreatesNoFile) {
  const fs::path folder = FreshFolder("downloads");
  ASSERT_TRUE(host.Call("save\treport.txt", "saving"));
  ASSERT_TRUE(FocusPanel());
  const fs::path target = folder / "report.txt";
  // The name field holds the proposed name; a whole path typed there chooses the folder too.
  ASSERT_EQ(Xdotool("key --clearmodifiers ctrl+a"), 0);
  ASSERT_EQ(Xdotool("type --delay 5 '" + target.string() + "'"), 0);
  ASSERT_EQ(Xdotool("key --clearmodifiers Return"), 0);
  const auto saved = host.Take("saved");
  ASSERT_TRUE(saved) << host.Transcript();
  EXPECT_EQ(*saved, "saved\t" + target.string() + "\tmain");
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(host.Call("ping", "pong"));
  EXPECT_EQ(host.Count("saved"), 1);
}

TEST_F(SavePanelTest, ANameNoFileOfferCouldCarryIsNeverProposed) {
  const fs::path folder = FreshFolder("hostile-name");
  ASSERT_TRUE(host.Call("save\t../../invoice\xE2\x80\xAEpdf.exe", "saving"));
  ASSERT_TRUE(FocusPanel());
  // A folder typed in front of the proposed name: the path the panel reports ends in what it proposed.
  ASSERT_EQ(Xdotool("key --clearmodifiers Home"), 0);
  ASSERT_EQ(Xdotool("type --delay 5 '" + folder.string() + "/'"), 0);
  ASSERT_EQ(Xdotool("key --clearmodifiers Return"), 0);
  const auto saved = host.Take("saved");
  ASSERT_TRUE(saved) << host.Transcript();
  EXPECT_EQ(*saved, "saved\t" + (folder / std::string(kFallbackSaveName)).string() + "\tmain");
}

// The panel is kept and shown again for the next request: each showing proposes its own name and
// reports its own answer, once.
TEST_F(SavePanelTest, PanelsInARowProposeTheirOwnNamesAndReportTheirOwnAnswers) {
  const fs::path folder = FreshFolder("in-a-row");
  for (const std::string name : {"first.txt", "second.txt", "third.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(host.Call("save\t" + name, "saving"));
    const auto shown = [&] {
      return host.Call("panel", "panel").value_or("").rfind("panel\t" + name + "\t", 0) == 0;
    };
    EXPECT_TRUE(Eventually(shown)) << host.Transcript();
    const bool cancel = name == "second.txt";
    // Answered again while the panel stays shown with no answer: a panel that has only just been mapped may
    // lose keys. Once it has gone, its answer is on its way and is waited for, never typed again. The tries
    // are bounded in time as well, well inside the test's own limit, and each one is noted for the failure.
    std::optional<std::string> saved;
    std::string tries;
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (int attempt = 0; attempt < 10 && !saved && Clock::now() < until; ++attempt) {
      if (!shown()) {
        tries += "gone; ";
        saved = host.Take("saved");
        break;
      }
      if (!FocusPanel()) {
        tries += "not focused; ";
        continue;
      }
      if (cancel) {
        Xdotool("key --clearmodifiers Escape");
      } else {
        Xdotool("key --clearmodifiers ctrl+a");
        Xdotool("type --delay 5 '" + (folder / name).string() + "'");
        Xdotool("key --clearmodifiers Return");
      }
      tries += "answered; ";
      saved = host.TakeWithin("saved", std::chrono::seconds(3));
    }
    EXPECT_EQ(saved.value_or("none"),
              "saved\t" + (cancel ? std::string() : (folder / name).string()) + "\tmain")
        << tries << "\n" << host.Transcript();
  }
  ASSERT_TRUE(host.Call("ping", "pong"));
  EXPECT_EQ(host.Count("saved"), 3);
}

TEST_F(SavePanelTest, CancellingReportsTheEmptyTextOnce) {
  ASSERT_TRUE(host.Call("save\tphoto.jpg", "saving"));
  ASSERT_TRUE(FocusPanel());
  ASSERT_EQ(Xdotool("key --clearmodifiers Escape"), 0);
  EXPECT_EQ(host.Take("saved").value_or("none"), "saved\t\tmain");
  ASSERT_TRUE(host.Call("save-null-name", "saving"));
  ASSERT_TRUE(FocusPanel());
  ASSERT_EQ(Xdotool("key --clearmodifiers Escape"), 0);
  EXPECT_EQ(host.Take("saved").value_or("none"), "saved\t\tmain");
  ASSERT_TRUE(host.Call("ping", "pong"));
  EXPECT_EQ(host.Count("saved"), 2);
}

// ---------------------------------------------------------------------------------------------------
// The save panel's lifetime and where it opens, answered through its own buttons and keys.

// The download folder of a session without an XDG setting for it.
fs::path DefaultDownloads() { return fs::path(std::getenv("HOME")) / "Downloads"; }

// A host with the status item, so that the status menu's Open (VLStatusOpen) acts as in the
// program.
class SavePanelLife : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Take("ready"));
    ASSERT_TRUE(host.Call("window\tmain\tnormal", "window"));
    ASSERT_TRUE(host.Call("create", "created"));
    ASSERT_TRUE(host.Call("update\t1\ts\t", "updated"));
    fs::remove_all(DefaultDownloads());
  }
  std::string Panel() { return host.Call("panel", "panel").value_or("no answer"); }
  // Waits for the panel of a request that proposes `name` and for the folder it shows (the chooser
  // names its folder only once it has begun to load it); that folder, or none.
  std::optional<fs::path> Shows(const std::string& name) {
    const std::string prefix = "panel\t" + name + "\t";
    std::string seen;
    if (!Eventually([&] {
          seen = Panel();
          return seen.rfind(prefix, 0) == 0 && seen.size() > prefix.size();
        })) {
      ADD_FAILURE() << "the panel: " << seen << ", not one that proposes " << name;
      return std::nullopt;
    }
    return fs::path(seen.substr(prefix.size()));
  }
  // The answer of the panel shown now, as its request hears it; bounded, since a panel whose answer
  // goes nowhere would keep the host busy without end.
  std::string Answer(const std::string& how) {
    host.Call("answer-panel\t" + how, "answered");
    return host.TakeWithin("saved", std::chrono::seconds(10)).value_or("no answer");
  }
  Host host;
};

TEST_F(SavePanelLife, OpensInTheDownloadFolderWithANameNotTakenThere) {
  const fs::path home = std::getenv("HOME");
  const struct {
    const char* what;
    std::vector<std::string> taken;  // in the default download folder; "@name" a dangling link
    const char* offered;
    const char* proposed;
    const char* xdg_download = nullptr;  // the session's own download folder, under HOME
  } cases[] = {
      {"a missing folder is made", {}, "report.pdf", "report.pdf"},
      {"a name taken there gets 1-", {"report.pdf"}, "report.pdf", "1-report.pdf"},
      {"then 2-", {"report.pdf", "1-report.pdf"}, "report.pdf", "2-report.pdf"},
      {"a link at the name takes it too", {"@report.pdf"}, "report.pdf", "1-report.pdf"},
      {"a hidden name is proposed visible", {}, ".bashrc", "bashrc"},
      {"the user's own download folder", {}, "report.pdf", "report.pdf", "Incoming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(DefaultDownloads());
    std::map<std::string, std::string> environment;
    fs::path folder = DefaultDownloads();
    if (c.xdg_download != nullptr) {
      folder = home / c.xdg_download;
      fs::remove_all(folder);
      const fs::path config = FreshFolder("save-panel-config");
      std::ofstream(config / "user-dirs.dirs")
          << "XDG_DOWNLOAD_DIR=\"$HOME/" << c.xdg_download << "\"\n";
      environment["XDG_CONFIG_HOME"] = config.string();
    }
    if (!c.taken.empty()) fs::create_directories(folder);
    for (const auto& name : c.taken) {
      if (name[0] == '@') {
        fs::create_symlink(home / "nowhere", folder / name.substr(1));
      } else {
        std::ofstream(folder / name) << "kept";
      }
    }
    Host panel_host(environment);
    ASSERT_TRUE(panel_host.Take("ready"));
    ASSERT_TRUE(panel_host.Call(std::string("save\t") + c.offered, "saving"));
    const std::string expected = "panel\t" + std::string(c.proposed) + "\t" + folder.string();
    std::string seen;
    EXPECT_TRUE(Eventually([&] {
      return (seen = panel_host.Call("panel", "panel").value_or("")) == expected;
    })) << seen;
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    if (c.taken.empty()) {
      EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
    // One click on Save chooses the proposed place, and the panel creates nothing there.
    panel_host.Call("answer-panel\tsave", "answered");
    EXPECT_EQ(panel_host.TakeWithin("saved", std::chrono::seconds(10)).value_or("no answer"),
              "saved\t" + (folder / c.proposed).string() + "\tmain");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / c.proposed)));
    for (const auto& name : c.taken) {
      if (name[0] != '@') {
        std::ifstream kept(folder / name);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept") << name;
      }
    }
  }
}

// Every way of answering, many requests in a row, with the window opened between them as the status
// menu, a second start and a release alert do: no panel shows without a request, and each answer,
// whichever the panel that shows, reaches the request that opened it.
TEST_F(SavePanelLife, ManyRequestsInARowEachGetTheirOwnAnswerAndOpeningShowsNoPanel) {
  const char* answers[] = {"save", "cancel", "escape", "close"};
  constexpr int kRequests = 24;
  for (int i = 0; i < kRequests; ++i) {
    const std::string how = answers[i % 4];
    const std::string name = "file-" + std::to_string(i) + ".bin";
    SCOPED_TRACE(name + ", " + how);
    ASSERT_TRUE(host.Call("open", "opened"));
    EXPECT_EQ(Panel(), "panel\t-");
    // A person clicks Cancel on whatever panel shows now: with none shown, nothing is answered.
    EXPECT_EQ(host.Call("answer-panel\tcancel", "answered").value_or(""), "answered\t0");
    ASSERT_TRUE(host.Call("save\t" + name, "saving"));
    const auto folder = Shows(name);
    ASSERT_TRUE(folder);
    const std::string path = how == "save" ? (*folder / name).string() : "";
    ASSERT_EQ(Answer(how), "saved\t" + path + "\tmain");
    EXPECT_EQ(Panel(), "panel\t-");
  }
  ASSERT_TRUE(host.Call("ping", "pong"));
  EXPECT_EQ(host.Count("saved"), kRequests);
}

// A panel whose request is still open comes forward with the window and still answers its request.
TEST_F(SavePanelLife, APanelShownForARequestStaysAndAnswersAfterOpening) {
  ASSERT_TRUE(host.Call("save\tshown.txt", "saving"));
  ASSERT_TRUE(Shows("shown.txt"));
  ASSERT_TRUE(host.Call("open", "opened"));
  const auto folder = Shows("shown.txt");
  ASSERT_TRUE(folder);
  EXPECT_EQ(Answer("save"), "saved\t" + (*folder / "shown.txt").string() + "\tmain");
}

// The status item goes (the application's window is destroyed): an open panel closes with it, and
// its request hears the empty answer once.
TEST_F(SavePanelLife, RemovingTheStatusItemClosesAnOpenPanelAndAnswersItsRequest) {
  ASSERT_TRUE(host.Call("save\tleft.txt", "saving"));
  ASSERT_TRUE(Shows("left.txt"));
  ASSERT_TRUE(host.Call("remove", "removed"));
  EXPECT_EQ(host.TakeWithin("saved", std::chrono::seconds(10)).value_or("no answer"),
            "saved\t\tmain");
  EXPECT_EQ(Panel(), "panel\t-");
  ASSERT_TRUE(host.Call("ping", "pong"));
  EXPECT_EQ(host.Count("saved"), 1);
}

}  // namespace
}  // namespace Velarn::Status::Testing
