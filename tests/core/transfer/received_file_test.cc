// Where a file saved without asking lands: by the user's XDG download setting (as GLib reports it) and the
// offered name, never in the home folder itself and never as a hidden file.
#include "core/transfer/received_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "core/base/ids.h"

namespace Velarn::Core {
namespace {

namespace fs = std::filesystem;

unsigned Mode(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class ReceivedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velarn-received-" + NewGuid());
    home_ = root_ / "home";
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path home_;
};

TEST_F(ReceivedFileTest, GoesIntoADownloadFolderUnderAVisibleName) {
  struct Setting {
    const char* what;
    std::optional<std::string> reported;  // what GLib reports for the download folder; none: NULL
    fs::path folder;                      // where files then go
  };
  const fs::path downloads = home_ / "Downloads";
  const Setting settings[] = {
      {"no user-dirs.dirs", std::nullopt, downloads},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", home_.string(), downloads},
      {"the home folder with a trailing slash", home_.string() + "/", downloads},
      {"the home folder with a dot", (home_ / ".").string(), downloads},
      {"a link to the home folder", (root_ / "home-link").string(), downloads},
      {"a relative path", "Inbox", downloads},
      {"a folder of its own", (home_ / "Inbox").string(), home_ / "Inbox"},
  };
  fs::create_directory_symlink(home_, root_ / "home-link");
  const std::pair<const char*, const char*> names[] = {
      {".bash_profile", "bash_profile"},
      {"..x", "x"},
      {"report.pdf", "report.pdf"},
      {".pam_environment", "pam_environment"},
      {"...", "received-file"},
      {".", "received-file"},
      {"", "received-file"},
      {"../../.bashrc", "received-file"},
      {".con.txt", "received-file"},
  };
  for (const auto& setting : settings) {
    for (const auto& [offered, saved] : names) {
      SCOPED_TRACE(std::string(setting.what) + ", " + offered);
      const auto target =
          ReceivedFileTarget(setting.reported ? setting.reported->c_str() : nullptr, home_, offered);
      ASSERT_TRUE(target);
      EXPECT_EQ(*target, setting.folder / saved);
      EXPECT_TRUE(fs::is_directory(setting.folder));
      EXPECT_FALSE(fs::exists(*target));
    }
    // A folder that was missing is made private to its owner.
    EXPECT_EQ(Mode(setting.folder), 0700u);
  }
  // Nothing but the download folders was made in the home folder.
  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(home_)) made.push_back(entry.path().filename().string());
  std::ranges::sort(made);
  EXPECT_EQ(made, (std::vector<std::string>{"Downloads", "Inbox"}));
}

TEST_F(ReceivedFileTest, NeverTakesTheNameOfSomethingThatExists) {
  const auto folder = home_ / "Downloads";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  std::ofstream(folder / "report.pdf") << "mine";
  fs::create_symlink(root_ / "nowhere", folder / "1-report.pdf");  // a dangling link is taken too
  const auto target = ReceivedFileTarget(nullptr, home_, "report.pdf");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, folder / "2-report.pdf");
  EXPECT_EQ(Mode(folder), 0755u);  // a folder that exists keeps its mode
}

TEST_F(ReceivedFileTest, AFolderThatCannotBeHadGivesNoTarget) {
  std::ofstream(home_ / "Downloads") << "a file where the folder would go";
  EXPECT_FALSE(ReceivedFileTarget(nullptr, home_, "report.pdf"));
  const auto inside_a_file = (home_ / "Downloads" / "Inbox").string();
  EXPECT_FALSE(ReceivedFileTarget(inside_a_file.c_str(), home_, "report.pdf"));
}

// The web view writes a download with the process's default mode; what was received is made private to its
// owner, and nothing that stands at the path in place of a plain file is changed or waited on.
TEST_F(ReceivedFileTest, AReceivedFileIsMadePrivateToItsOwner) {
  const auto folder = home_ / "Downloads";
  fs::create_directories(folder);
  const auto plain = folder / "report.pdf";
  std::ofstream(plain) << "received";
  ::chmod(plain.c_str(), 0644);
  const auto elsewhere = root_ / "elsewhere.txt";
  std::ofstream(elsewhere) << "not received";
  ::chmod(elsewhere.c_str(), 0644);
  fs::create_symlink(elsewhere, folder / "link.txt");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0644), 0);
  fs::create_directory(folder / "folder");
  ::chmod((folder / "folder").c_str(), 0755);

  const struct {
    fs::path path;
    bool changed;
    fs::path checked;  // whose mode is then looked at
    unsigned mode;
  } cases[] = {
      {plain, true, plain, 0600u},
      {folder / "link.txt", false, elsewhere, 0644u},
      {folder / "pipe", false, folder / "pipe", 0644u},
      {folder / "folder", false, folder / "folder", 0755u},
      {folder / "missing.txt", false, folder / "missing.txt", 0u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    EXPECT_EQ(KeepReceivedFilePrivate(c.path), c.changed);
    EXPECT_EQ(Mode(c.checked), c.mode);
  }
}

}  // namespace
}  // namespace Velarn::Core
