// The name the save panel proposes: only a name a file offer could carry, never a hidden file's, whatever the
// caller hands it.
#include "status/save_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace Velarn::Status
