// Where a file saved without asking lands: by the user's XDG download setting (as GLib reports it) and the
// offered name, never in the home folder itself and never as a hidden file.
#include "core/transfer/received_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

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

std::string Contents(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A download's name is taken by making the file before anything writes to it: whatever stands in
// the folder under a name keeps it untouched (a link is neither followed nor replaced), and the
// first free name of the 1-, 2- rule is made, empty and private to its owner.
TEST_F(ReceivedFileTest, ADownloadReservesAFreeNameByMakingItsFile) {
  const auto folder = home_ / "Downloads";
  const auto outside = root_ / "outside.txt";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* offered;
    const char* reserved;
  };
  const Case cases[] = {
      {"a free name", [] {}, "report.pdf", "report.pdf"},
      {"a hidden name", [] {}, ".bashrc", "bashrc"},
      {"a file at the name", [&] { std::ofstream(folder / "report.pdf") << "mine"; }, "report.pdf",
       "1-report.pdf"},
      {"a link to a file outside", [&] { fs::create_symlink(outside, folder / "report.pdf"); },
       "report.pdf", "1-report.pdf"},
      {"a dangling link", [&] { fs::create_symlink(root_ / "nowhere", folder / "report.pdf"); },
       "report.pdf", "1-report.pdf"},
      {"a folder at the name", [&] { fs::create_directory(folder / "report.pdf"); }, "report.pdf",
       "1-report.pdf"},
      {"the first numbered names taken",
       [&] {
         std::ofstream(folder / "report.pdf") << "mine";
         std::ofstream(folder / "1-report.pdf") << "mine";
         fs::create_symlink(outside, folder / "2-report.pdf");
       },
       "report.pdf", "3-report.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(outside) << "outside";
    c.prepare();
    std::set<fs::path> before;
    for (const auto& entry : fs::directory_iterator(folder)) before.insert(entry.path());

    const auto reserved = ReserveReceivedFile(nullptr, home_, c.offered);
    EXPECT_EQ(reserved.failure, ReserveFailure::kNone);
    EXPECT_EQ(reserved.folder, folder);
    ASSERT_EQ(reserved.path, folder / c.reserved);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(reserved.path)));
    EXPECT_EQ(fs::file_size(reserved.path), 0u);
    EXPECT_EQ(Mode(reserved.path), 0600u);
    // Nothing else changed: what was there is there as it was, the file outside too.
    for (const auto& path : before) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
      if (fs::is_regular_file(fs::symlink_status(path))) {
        EXPECT_EQ(Contents(path), "mine") << path;
      }
    }
    EXPECT_EQ(Contents(outside), "outside");
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {})),
              before.size() + 1);
  }
}

// Downloads that start together never get the same name: each one's file is its own.
TEST_F(ReceivedFileTest, DownloadsAtOnceEachGetAFileOfTheirOwn) {
  constexpr int kDownloads = 8;
  std::vector<ReservedFile> reserved(kDownloads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kDownloads; ++i) {
      threads.emplace_back(
          [&, i] { reserved[i] = ReserveReceivedFile(nullptr, home_, "report.pdf"); });
    }
  }
  std::set<fs::path> paths;
  for (const auto& r : reserved) {
    EXPECT_EQ(r.failure, ReserveFailure::kNone);
    paths.insert(r.path);
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kDownloads));
  EXPECT_EQ(*paths.begin(), home_ / "Downloads" / "1-report.pdf");
  EXPECT_EQ(paths.count(home_ / "Downloads" / "report.pdf"), 1u);
}

TEST_F(ReceivedFileTest, ADownloadThatCannotReserveSaysWhy) {
  const auto folder = home_ / "Downloads";
  const auto nested = home_ / "Downloads" / "inbox";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    ReserveFailure failure;
    bool needs_permissions;  // a case that permissions decide, which root passes through
    // The folder's path as the setting names it; empty: the default one.
    fs::path setting;
    // Why the folder could not be had (kNoFolder): the error, and what stands in its way.
    int error = 0;
    fs::path blocked;
  };
  const Case cases[] = {
      {"a file where the folder would go",
       [&] { std::ofstream(folder) << "not a folder"; },
       ReserveFailure::kNoFolder,
       false,
       {},
       ENOTDIR,
       folder},
      {"a file where a folder on its way would go",
       [&] { std::ofstream(folder) << "not a folder"; }, ReserveFailure::kNoFolder, false, nested,
       ENOTDIR, folder},
      {"a link to nowhere where the folder would go",
       [&] { fs::create_symlink(root_ / "nowhere", folder); },
       ReserveFailure::kNoFolder,
       false,
       {},
       ENOTDIR,
       folder},
      {"a read-only home without the folder",
       [&] { ::chmod(home_.c_str(), 0500); },
       ReserveFailure::kNoFolder,
       true,
       {},
       EACCES,
       {}},
      {"a read-only folder",
       [&] {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0500);
       },
       ReserveFailure::kNotWritable, true},
      {"every name taken",
       [&] {
         fs::create_directories(folder);
         std::ofstream(folder / "report.pdf");
         for (int i = 1; i < 1000; ++i) std::ofstream(folder / (std::to_string(i) + "-report.pdf"));
       },
       ReserveFailure::kNoFreeName, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(home_.c_str(), 0700);
    if (fs::exists(folder)) ::chmod(folder.c_str(), 0700);
    fs::remove_all(folder);
    c.prepare();
    if (c.needs_permissions && ::geteuid() == 0) continue;
    const auto setting = c.setting.string();
    const auto reserved =
        ReserveReceivedFile(c.setting.empty() ? nullptr : setting.c_str(), home_, "report.pdf");
    EXPECT_EQ(reserved.failure, c.failure);
    EXPECT_EQ(reserved.folder, c.setting.empty() ? folder : c.setting);
    EXPECT_TRUE(reserved.path.empty());
    EXPECT_EQ(reserved.folder_failure.error, c.error);
    EXPECT_EQ(reserved.folder_failure.blocked, c.blocked);
  }
  ::chmod(home_.c_str(), 0700);
  if (fs::is_directory(folder)) ::chmod(folder.c_str(), 0700);
}

// A writer that opens its own path (the web view) writes into a private folder beside the reserved
// name; the file takes that name once written, and whatever is not finished leaves nothing behind
// but what others made.
// The written file takes the reserved name only while that still holds the reserved empty file:
// whatever took the name meanwhile keeps it, and the download lands under the next free name.
TEST_F(ReceivedFileTest,
       AStagedDownloadTakesItsReservedNameOnlyOnceWrittenAndNeverReplacesWhatTookIt) {
  const auto folder = home_ / "Downloads";
  const auto outside = root_ / "outside.txt";
  enum class End { kFinish, kAbandon, kDestroy };
  enum class Meanwhile {
    kNothing,
    kFileTookTheName,
    kLinkTookTheName,
    kReservedRemoved,
    kNextNameTaken
  };
  struct Case {
    const char* what;
    bool written;  // the writer wrote its file
    Meanwhile meanwhile;
    End end;
    const char* saved_as;  // what Finish answers (kFinish only); null: nothing was saved
    // Every name in the folder afterwards with what it holds (a link: "-> target").
    std::map<std::string, std::string> left;
  };
  const Case cases[] = {
      {"written and finished",
       true,
       Meanwhile::kNothing,
       End::kFinish,
       "report.pdf",
       {{"report.pdf", "received"}}},
      {"finished but never written", false, Meanwhile::kNothing, End::kFinish, nullptr, {}},
      {"written and abandoned", true, Meanwhile::kNothing, End::kAbandon, nullptr, {}},
      {"written, then dropped unfinished", true, Meanwhile::kNothing, End::kDestroy, nullptr, {}},
      {"abandoned after another file took the name",
       true,
       Meanwhile::kFileTookTheName,
       End::kAbandon,
       nullptr,
       {{"report.pdf", "someone else's"}}},
      {"finished after another file took the name",
       true,
       Meanwhile::kFileTookTheName,
       End::kFinish,
       "1-report.pdf",
       {{"report.pdf", "someone else's"}, {"1-report.pdf", "received"}}},
      {"finished after a link took the name",
       true,
       Meanwhile::kLinkTookTheName,
       End::kFinish,
       "1-report.pdf",
       {{"report.pdf", "-> " + outside.string()}, {"1-report.pdf", "received"}}},
      {"finished after the reserved file went",
       true,
       Meanwhile::kReservedRemoved,
       End::kFinish,
       "report.pdf",
       {{"report.pdf", "received"}}},
      {"finished after another file took the name and the next",
       true,
       Meanwhile::kNextNameTaken,
       End::kFinish,
       "2-report.pdf",
       {{"report.pdf", "someone else's"},
        {"1-report.pdf", "also someone else's"},
        {"2-report.pdf", "received"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    std::ofstream(outside) << "outside";
    fs::path reserved;
    {
      StagedDownload download(nullptr, home_, "report.pdf");
      ASSERT_EQ(download.Reserved().failure, ReserveFailure::kNone);
      reserved = download.Reserved().path;
      ASSERT_EQ(reserved, folder / "report.pdf");
      EXPECT_EQ(fs::file_size(reserved), 0u);
      // The writer's path: in a fresh folder of its own, private, in the download folder.
      const auto writer = download.WriterPath();
      EXPECT_EQ(writer.parent_path().parent_path(), folder);
      EXPECT_EQ(Mode(writer.parent_path()), 0700u);
      EXPECT_FALSE(fs::exists(writer));
      if (c.written) std::ofstream(writer) << "received";
      switch (c.meanwhile) {
        case Meanwhile::kNothing:
          break;
        case Meanwhile::kNextNameTaken:
          std::ofstream(folder / "1-report.pdf") << "also someone else's";
          [[fallthrough]];
        case Meanwhile::kFileTookTheName:
          fs::remove(reserved);
          std::ofstream(reserved) << "someone else's";
          break;
        case Meanwhile::kLinkTookTheName:
          fs::remove(reserved);
          fs::create_symlink(outside, reserved);
          break;
        case Meanwhile::kReservedRemoved:
          fs::remove(reserved);
          break;
      }
      if (c.end == End::kFinish) {
        const auto saved = download.Finish();
        EXPECT_EQ(saved.has_value(), c.saved_as != nullptr);
        if (saved && c.saved_as != nullptr) {
          EXPECT_EQ(*saved, folder / c.saved_as);
        }
        EXPECT_FALSE(download.Finish());  // once ended, it stays ended
      } else if (c.end == End::kAbandon) {
        download.Abandon();
        EXPECT_FALSE(download.Finish());
      }
    }
    std::map<std::string, std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const auto name = entry.path().filename().string();
      left[name] = fs::is_symlink(entry.symlink_status())
                       ? "-> " + fs::read_symlink(entry.path()).string()
                       : Contents(entry.path());
    }
    // Nothing else either: no private folder.
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(Contents(outside), "outside");
  }
}

TEST_F(ReceivedFileTest, AStagedDownloadWithoutAFolderGivesTheWriterNoPath) {
  std::ofstream(home_ / "Downloads") << "a file where the folder would go";
  StagedDownload download(nullptr, home_, "report.pdf");
  EXPECT_EQ(download.Reserved().failure, ReserveFailure::kNoFolder);
  EXPECT_TRUE(download.WriterPath().empty());
  EXPECT_FALSE(download.Finish());
  EXPECT_EQ(Contents(home_ / "Downloads"), "a file where the folder would go");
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
