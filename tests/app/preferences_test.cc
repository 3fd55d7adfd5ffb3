// The preferences file: values kept across instances, a private file in a private folder, replaced whole,
// and a clear error without loss when it cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/app_texts.h"
#include "app/preferences.h"
#include "app_test_support.h"
#include "core/base/errors.h"
#include "support/test_files.h"

namespace Velarn::App {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempFolder;

mode_t Mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(Preferences, KeepsValuesInAPrivateFile) {
  TempFolder temp;
  const auto file = temp.Path() / "config" / "velarn" / "preferences.json";
  Preferences prefs(file);
  EXPECT_EQ(prefs.Get("rememberedRelay"), std::nullopt);
  prefs.Set("rememberedRelay", "https://relay.example/");
  prefs.Set("other", "text with \"quotes\" and \xC3\xA9");
  EXPECT_EQ(Preferences(file).Get("rememberedRelay"), "https://relay.example/");
  EXPECT_EQ(Preferences(file).Get("other"), "text with \"quotes\" and \xC3\xA9");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(file.parent_path()), 0700u);
  EXPECT_EQ(Mode(file.parent_path().parent_path()), 0700u);

  prefs.Remove("rememberedRelay");
  EXPECT_EQ(prefs.Get("rememberedRelay"), std::nullopt);
  EXPECT_EQ(prefs.Get("other"), "text with \"quotes\" and \xC3\xA9");
  prefs.Remove("never-set");  // no error, nothing changes
  // Replaced whole: no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(Preferences, ReadsOnlyItsOwnFormAndReplacesAnythingElse) {
  TempFolder temp;
  const auto file = temp.Path() / "preferences.json";
  for (const char* content : {"not json", "[1,2]", "{\"rememberedRelay\": 5}", ""}) {
    std::ofstream(file) << content;
    EXPECT_EQ(Preferences(file).Get("rememberedRelay"), std::nullopt) << content;
  }
  Preferences(file).Set("rememberedRelay", "https://a.example/");
  EXPECT_EQ(Preferences(file).Get("rememberedRelay"), "https://a.example/");

  // A link in its place is never followed.
  const auto target = temp.Path() / "elsewhere.json";
  std::ofstream(target) << R"({"rememberedRelay":"https://b.example/"})";
  fs::remove(file);
  fs::create_symlink(target, file);
  EXPECT_EQ(Preferences(file).Get("rememberedRelay"), std::nullopt);
}

TEST(Preferences, AFolderThatCannotBeWrittenGivesAClearErrorAndKeepsTheOldValues) {
  TempFolder temp;
  // A file where the folder should be: no one, root included, can make the folder.
  const auto blocked = temp.Path() / "velarn";
  std::ofstream(blocked) << "in the way";
  try {
    Preferences(blocked / "preferences.json").Set("rememberedRelay", "https://relay.example/");
    ADD_FAILURE() << "no error";
  } catch (const Core::IoError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(kPreferencesFailedText)) << e.what();
  }
  EXPECT_EQ(ReadFile(blocked), "in the way");

  // A write that fails leaves nothing half-written behind.
  const auto folder = temp.Path() / "kept";
  const auto file = folder / "preferences.json";
  fs::create_directories(file);  // a folder at the file's name cannot be replaced by a file
  EXPECT_THROW(Preferences(file).Set("rememberedRelay", "https://new.example/"), Core::IoError);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace Velarn::App
