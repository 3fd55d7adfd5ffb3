/*
 * Checks how an autostart folder and a program path become a desktop entry, first through free
 * functions and then through AutostartEntry on a real disk. The function tests walk tables of
 * input and expected result, except that the quoting test undoes the quoting with GLib and
 * compares what a launch would receive. The disk tests share a fixture that gives each one its own
 * temporary folder. There the order of calls matters, because Status is read before and after
 * Register and Unregister, and the entry in the folder is what changes in between.
 */
#include "status/login_item.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace Velarn::Status {
namespace {

namespace fs = std::filesystem;

// The first two cases differ only in a trailing slash and must give the same path, with no doubled
// slash. An empty variable counts as an unset one, so both fall back to .config under the home
// folder.
TEST(AutostartDirectory, FollowsTheBaseDirectoryRules) {
  const struct {
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/x/config", "/home/u", "/x/config/autostart"},
      {"/x/config/", "/home/u", "/x/config/autostart"},
      {nullptr, "/home/u", "/home/u/.config/autostart"},
      {"", "/home/u", "/home/u/.config/autostart"},
      {"relative/dir", "/home/u", "/home/u/.config/autostart"},  // relative values are ignored
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutostartDirectory(c.xdg, c.home), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

// What a desktop runs for an Exec value: the key file's string unescaping, field codes, then the
// argument quoting (the shell-like rule GLib also applies).
std::string ExecArgumentAsRun(const std::string& value) {
  // The value goes in raw, as it would stand in a real entry, so a backslash the quoting left
  // unescaped is altered by the parsing below and shows up as a different path.
  const std::string file = "[Desktop Entry]\nExec=" + value + "\n";
  GKeyFile* key_file = g_key_file_new();
  EXPECT_TRUE(
      g_key_file_load_from_data(key_file, file.data(), file.size(), G_KEY_FILE_NONE, nullptr));
  // Undoes the key file's own escapes: four backslashes in the file become two here, and the shell
  // parsing later makes them one. A null result becomes an empty line, which does not parse and so
  // matches none of the tested paths.
  gchar* exec = g_key_file_get_string(key_file, "Desktop Entry", "Exec", nullptr);
  // The string just fetched is a separate copy, so the key file can be freed before it is used.
  g_key_file_free(key_file);
  std::string line = exec != nullptr ? exec : "";
  g_free(exec);
  std::string expanded;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Skips the first % of a pair and lets the push below write the second, so "/tmp/100%%/%%f"
    // becomes "/tmp/100%/%f". Both are consumed together, so "%%%%" gives "%%" and not "%".
    if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
    expanded.push_back(line[i]);
  }
  gchar** argv = nullptr;
  gint argc = 0;
  std::string result;
  if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
    // A count other than one becomes a text no path equals. Unquoted, "/opt/My Apps/velarn" would
    // split at the space and give "<2 arguments>".
    result = argc == 1 ? argv[0] : "<" + std::to_string(argc) + " arguments>";
    g_strfreev(argv);
  }
  return result;
}

// Compares after a round trip instead of against fixed text, so the form of the quoting may change
// as long as one argument equal to the path comes out.
TEST(QuoteExecArgument, TheDesktopRunsExactlyThePath) {
  const char* paths[] = {
      "/usr/bin/velarn",
      "/opt/My Apps/velarn",
      "/tmp/a\"b/velarn",
      "/tmp/$HOME/`id`/velarn",
      "/tmp/back\\slash/velarn",
      "/tmp/100%/%f/velarn",
      "/tmp/semi;colon&amp|pipe'quote/velarn",
      "/home/\xD9\x85\xD8\xB3\xD8\xAA\xD8\xAE\xD8\xAF\xD9\x85/velarn",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const auto quoted = QuoteExecArgument(path);
    // Must be fatal, because the next line dereferences the optional.
    ASSERT_TRUE(quoted.has_value());
    EXPECT_EQ(ExecArgumentAsRun(*quoted), path);
  }
}

TEST(QuoteExecArgument, RefusesWhatCannotStandOnOneLine) {
  // The explicit length keeps the NUL and the "b" after it. Built from the literal alone, the
  // string would end at "/tmp/a", an acceptable path.
  const std::string with_nul("/tmp/a\0b", 8);
  // The bytes C0 AF are an overlong UTF-8 form of "/", which a lenient decoder would accept, so
  // this case needs strict validation.
  for (const std::string& path :
       {std::string(""), std::string("/tmp/new\nline"), std::string("/tmp/tab\t"),
        std::string("/tmp/\x7F"), std::string("/tmp/\xFF\xFE"), std::string("/tmp/\xC0\xAF"),
        with_nul}) {
    EXPECT_FALSE(QuoteExecArgument(path).has_value()) << path;
  }
}

// Linux adds " (deleted)" to the target of /proc/self/exe once the running file has been unlinked.
// It counts only at the very end: in the third case the same text stands inside a folder name and
// has to stay.
TEST(ProgramPath, DropsOnlyTheMarkOfAReplacedProgram) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/velarn", "/usr/bin/velarn"},
      {"/usr/bin/velarn (deleted)", "/usr/bin/velarn"},
      {"/opt/a (deleted) b/velarn", "/opt/a (deleted) b/velarn"},
      {"", ""},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(ProgramPath(target), path) << target;
}

// The Desktop Entry group must be present, so empty or unreadable contents are off, yet a group
// without Exec can still be on. Hidden counts only inside that group; in the Desktop Action group
// it changes nothing.
TEST(IsEnabledEntry, HiddenOrSwitchedOffEntriesAreNotEnabled) {
  const struct {
    const char* contents;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"# comment\n[Desktop Entry]\nExec=x\n[Desktop Action other]\nHidden=true\n", true},
      {"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsEnabledEntry(c.contents), c.enabled) << c.contents;
}

class AutostartEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/velarn-autostart-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  // GoogleTest calls this even when SetUp failed; root_ is then an empty path and nothing is
  // removed.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(AutostartEntryTest, RegisterWritesAnOwnerOnlyEntryAndUnregisterRemovesIt) {
  // Neither of the two levels exists yet, so Register has to create both, and Status must treat
  // the missing folder as not registered.
  const fs::path directory = root_ / "config" / "autostart";
  AutostartEntry entry(directory.string(), "/opt/Velarn App/velarn");
  EXPECT_EQ(entry.Status(), LoginItemStatus::kNotRegistered);

  ASSERT_TRUE(entry.Register().ok);
  EXPECT_EQ(entry.Status(), LoginItemStatus::kEnabled);
  EXPECT_EQ(entry.path(), (directory / "org.velarn.Velarn.desktop").string());
  struct stat info {};
  ASSERT_EQ(stat(entry.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::ifstream file(entry.path());
  std::stringstream contents;
  contents << file.rdbuf();
  EXPECT_NE(contents.str().find("Exec=\"/opt/Velarn App/velarn\"\n"), std::string::npos);
  // Nothing but the entry is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);

  ASSERT_TRUE(entry.Register().ok);  // again: replaced in place
  ASSERT_TRUE(entry.Unregister().ok);
  EXPECT_EQ(entry.Status(), LoginItemStatus::kNotRegistered);
  EXPECT_TRUE(entry.Unregister().ok);  // already gone is no failure
}

TEST_F(AutostartEntryTest, AHiddenEntryCountsAsOffAndRegisteringReplacesIt) {
  fs::create_directories(root_ / "autostart");
  AutostartEntry entry((root_ / "autostart").string(), "/usr/bin/velarn");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Status reads it.
  std::ofstream((root_ / "autostart" / "org.velarn.Velarn.desktop").string())
      << "[Desktop Entry]\nType=Application\nExec=velarn\nHidden=true\n";
  EXPECT_EQ(entry.Status(), LoginItemStatus::kNotRegistered);
  ASSERT_TRUE(entry.Register().ok);
  EXPECT_EQ(entry.Status(), LoginItemStatus::kEnabled);
}

TEST_F(AutostartEntryTest, FailuresCarryADescription) {
  // A file where the folder should be stops even a privileged user.
  std::ofstream((root_ / "autostart").string()) << "not a folder";
  AutostartEntry blocked((root_ / "autostart").string(), "/usr/bin/velarn");
  LoginItemResult result = blocked.Register();
  EXPECT_FALSE(result.ok);
  // This is the system's text for ENOTDIR, so the description has to carry the actual cause and
  // not just a general message.
  EXPECT_NE(result.description.find("Not a directory"), std::string::npos) << result.description;
  EXPECT_EQ(blocked.Status(), LoginItemStatus::kNotRegistered);

  AutostartEntry bad_path((root_ / "ok").string(), "/tmp/new\nline");
  result = bad_path.Register();
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.description.empty());
  EXPECT_FALSE(fs::exists(root_ / "ok" / "org.velarn.Velarn.desktop"));

  // A folder in place of the entry cannot be removed as a file.
  fs::create_directories(root_ / "dir" / "org.velarn.Velarn.desktop");
  AutostartEntry occupied((root_ / "dir").string(), "/usr/bin/velarn");
  // An entry that is already gone counts as success, but one that is there and cannot be removed
  // must be reported.
  result = occupied.Unregister();
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.description.empty());
}

}  // namespace
}  // namespace Velarn::Status
