// The name the save panel proposes: only a name a file offer could carry, never a hidden file's,
// whatever the caller hands it; and the folder it opens in: the download folder, under a name not
// taken there.
#include "status/save_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/base/ids.h"
#include "status/status_texts.h"

namespace Velarn::Status {
namespace {

TEST(SaveNameTest, OnlyANameAFileOfferCouldCarryIsProposed) {
  std::string longest;
  for (int i = 0; i < 103; ++i) longest += "\xC3\xA9";
  longest += "e";  // 207 bytes
  struct Case {
    const char* what;
    std::optional<std::string> given;  // none: NULL
    bool kept;
    std::optional<std::string> visible = std::nullopt;  // what is proposed in its place, when kept
  };
  const Case cases[] = {
      {"a plain name", "report.pdf", true},
      {"a leading space and two extensions", " archive.tar.gz", true},
      {"the longest name", longest, true},
      {"one byte longer", longest + "e", false},
      {"NULL", std::nullopt, false},
      {"empty", "", false},
      {"blank", "   ", false},
      {"a path", "../../.bashrc", false},
      {"an absolute path", "/etc/passwd", false},
      {"a right-to-left override", "invoice\xE2\x80\xAEpdf.exe", false},
      {"a zero-width space", "a\xE2\x80\x8B" "b.txt", false},
      {"a line break", "two\nlines.txt", false},
      {"a C1 control", "a\xC2\x85" "b", false},
      {"not UTF-8", "\xFF\xFE.txt", false},
      {"a reserved device", "con.txt", false},
      {"a trailing dot", "notes.", false},
      {"a dot dot", "..", false},
      {"a login shell's file", ".bash_profile", true, "bash_profile"},
      {"two leading dots", "..x", true, "x"},
      {"dots only, then a reserved name", "..con", false},
      {"a leading dot, then a space", ". x.txt", true, " x.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto proposed = ProposedSaveName(c.given ? c.given->c_str() : nullptr);
    EXPECT_EQ(proposed, c.kept ? c.visible.value_or(*c.given) : std::string(kFallbackSaveName));
  }
}

namespace fs = std::filesystem;

TEST(SaveNameTest, ThePanelOpensInTheDownloadFolderUnderANameNotTakenThere) {
  const fs::path root = fs::temp_directory_path() / ("velarn-save-panel-" + Core::NewGuid());
  const fs::path home = root / "home";
  const fs::path downloads = home / "Downloads";
  std::vector<std::string> every_name{"a.txt"};
  for (int i = 1; i < 1000; ++i) every_name.push_back(std::to_string(i) + "-a.txt");
  const struct {
    const char* what;
    std::vector<std::string> taken;  // in the download folder
    const char* name;
    fs::path folder;
    std::string proposed;
    bool xdg_incoming = false;  // the user's download folder is set to home/Incoming
    bool downloads_is_a_file = false;
  } cases[] = {
      {"a missing folder is made", {}, "a.txt", downloads, "a.txt"},
      {"the first free number", {"a.txt", "1-a.txt", "3-a.txt"}, "a.txt", downloads, "2-a.txt"},
      {"a hostile name", {}, "../.profile", downloads, std::string(kFallbackSaveName)},
      {"the user's download folder", {}, ".a.txt", home / "Incoming", "a.txt", true},
      // Both left to the person at the panel; the transfer refuses a name that is taken.
      {"every number taken", every_name, "a.txt", downloads, "a.txt"},
      {"a folder that cannot be made", {}, "a.txt", home, "a.txt", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(home);
    if (c.downloads_is_a_file) std::ofstream(downloads) << "not a folder";
    if (!c.taken.empty()) fs::create_directories(c.folder);
    for (const auto& name : c.taken) std::ofstream(c.folder / name) << "kept";
    const std::string incoming = (home / "Incoming").string();
    const auto proposal =
        ProposedSaveTarget(c.name, c.xdg_incoming ? incoming.c_str() : nullptr, home);
    EXPECT_EQ(proposal.folder, c.folder);
    EXPECT_EQ(proposal.name, c.proposed);
    EXPECT_TRUE(fs::is_directory(proposal.folder));
    const bool taken = std::find(c.taken.begin(), c.taken.end(), c.proposed) != c.taken.end();
    EXPECT_EQ(fs::exists(c.folder / c.proposed), taken) << "the proposal creates no file";
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace Velarn::Status
