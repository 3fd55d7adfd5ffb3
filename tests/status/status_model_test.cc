/*
 * Compares the computed status texts and the initial menu with expected UTF-8 bytes. One table
 * feeds ComputeStatusTexts with combinations of online state and update version, a second test
 * covers unusual status texts, and the last walks InitialMenu item by item. The tests share no
 * mutable state and can run in any order.
 */
#include "status/status_model.h"

#include <gtest/gtest.h>

#include <string>

namespace Velarn::Status {
namespace {

struct TextsCase {
  // Turned into a bool by the test with != 0, so the rows with 2 and -1 count as online just like
  // 1.
  int online;
  // Empty means no update. Other text counts as a version without being parsed: "x" gives the same
  // action as "2.1.0" and is appended to the item's text as it stands. Must not be null, because
  // the trace message below concatenates it.
  const char* update;
  // Two independent choices make up the title: the circle follows the online state and the arrow
  // U+2191 the update. Thus online with "2.1.0" gives the green circle, V and the arrow, while
  // offline with no update gives the black circle and V alone.
  const char* title;
  const char* tooltip;
  // Only the part before the separator; the test adds the separator and the status text itself.
  const char* state_prefix;
  const char* update_item;
  ActionCode code;
};

// The four possible titles, and the tooltip and item 4 for each input. Bytes are written out so
// that the comparison does not depend on how this file's own literals are encoded.
const TextsCase kTextsCases[] = {
    {0, "", "\xE2\x9A\xAB V",
     "Velarn | \xD8\xBA\xD9\x8A\xD8\xB1 \xD9\x85\xD8\xAA\xD8\xB5\xD9\x84 / Offline",
     "\xD8\xBA\xD9\x8A\xD8\xB1 \xD9\x85\xD8\xAA\xD8\xB5\xD9\x84 / Offline",
     "\xD9\x81\xD8\xAD\xD8\xB5 "
     "\xD8\xA7\xD9\x84\xD8\xAA\xD8\xAD\xD8\xAF\xD9\x8A\xD8\xAB\xD8\xA7\xD8\xAA",
     ActionCode::kCheckUpdates},
    {1, "2.1.0", "\xF0\x9F\x9F\xA2 V \xE2\x86\x91",
     "Velarn | \xD9\x85\xD8\xAA\xD8\xB5\xD9\x84 / Online",
     "\xD9\x85\xD8\xAA\xD8\xB5\xD9\x84 / Online",
     "\xD8\xAA\xD9\x86\xD8\xB2\xD9\x8A\xD9\x84 "
     "\xD8\xA7\xD9\x84\xD8\xA5\xD8\xB5\xD8\xAF\xD8\xA7\xD8\xB1 2.1.0",
     ActionCode::kDownloadUpdate},
    {2, "", "\xF0\x9F\x9F\xA2 V", "Velarn | \xD9\x85\xD8\xAA\xD8\xB5\xD9\x84 / Online",
     "\xD9\x85\xD8\xAA\xD8\xB5\xD9\x84 / Online",
     "\xD9\x81\xD8\xAD\xD8\xB5 "
     "\xD8\xA7\xD9\x84\xD8\xAA\xD8\xAD\xD8\xAF\xD9\x8A\xD8\xAB\xD8\xA7\xD8\xAA",
     ActionCode::kCheckUpdates},
    {-1, "x", "\xF0\x9F\x9F\xA2 V \xE2\x86\x91",
     "Velarn | \xD9\x85\xD8\xAA\xD8\xB5\xD9\x84 / Online",
     "\xD9\x85\xD8\xAA\xD8\xB5\xD9\x84 / Online",
     "\xD8\xAA\xD9\x86\xD8\xB2\xD9\x8A\xD9\x84 "
     "\xD8\xA7\xD9\x84\xD8\xA5\xD8\xB5\xD8\xAF\xD8\xA7\xD8\xB1 x",
     ActionCode::kDownloadUpdate},
    {0, "3.0.0", "\xE2\x9A\xAB V \xE2\x86\x91",
     "Velarn | \xD8\xBA\xD9\x8A\xD8\xB1 \xD9\x85\xD8\xAA\xD8\xB5\xD9\x84 / Offline",
     "\xD8\xBA\xD9\x8A\xD8\xB1 \xD9\x85\xD8\xAA\xD8\xB5\xD9\x84 / Offline",
     "\xD8\xAA\xD9\x86\xD8\xB2\xD9\x8A\xD9\x84 "
     "\xD8\xA7\xD9\x84\xD8\xA5\xD8\xB5\xD8\xAF\xD8\xA7\xD8\xB1 3.0.0",
     ActionCode::kDownloadUpdate},
};

TEST(StatusTexts, EveryInputGivesTheExactBytes) {
  for (const TextsCase& c : kTextsCases) {
    // Names the failing row by its inputs, since the byte strings are hard to tell apart in a
    // failure message.
    SCOPED_TRACE(std::string("online=") + std::to_string(c.online) + " update=" + c.update);
    const StatusTexts texts = ComputeStatusTexts(c.online != 0, "Connected as 123", c.update);
    EXPECT_EQ(texts.title, c.title);
    EXPECT_EQ(texts.tooltip, c.tooltip);
    // The state, a space, U+00B7, a space, then the application's status text unchanged.
    EXPECT_EQ(texts.state_line, std::string(c.state_prefix) + " \xC2\xB7 Connected as 123");
    EXPECT_EQ(texts.update_item, c.update_item);
    EXPECT_EQ(texts.update_action, c.code);
  }
}

TEST(StatusTexts, StatusTextIsKeptAsItStandsAndMayBeEmpty) {
  // An empty status text does not drop the separator: the line still ends with U+00B7 and a space.
  EXPECT_EQ(ComputeStatusTexts(false, "", "").state_line,
            "\xD8\xBA\xD9\x8A\xD8\xB1 \xD9\x85\xD8\xAA\xD8\xB5\xD9\x84 / Offline \xC2\xB7 ");
  // Markup, a format specifier and the right-to-left override U+202E must all come through
  // unescaped and unexpanded.
  EXPECT_EQ(ComputeStatusTexts(true, "<b>%@ \xE2\x80\xAE", "").state_line,
            "\xD9\x85\xD8\xAA\xD8\xB5\xD9\x84 / Online \xC2\xB7 <b>%@ \xE2\x80\xAE");
}

// Before any update the menu already reads as offline with no new version: its state title has no
// separator or status text, and its update item offers the check. The state line is the one
// disabled item, and the startup item is the one with the check flag.
TEST(StatusMenuModel, FiveItemsInOrderWithFixedTitlesAndFlags) {
  const auto& menu = InitialMenu();
  const struct {
    MenuItemId id;
    const char* title;
    bool enabled;
    bool check;
  } expected[] = {
      {MenuItemId::kState, "\xD8\xBA\xD9\x8A\xD8\xB1 \xD9\x85\xD8\xAA\xD8\xB5\xD9\x84 / Offline",
       false, false},
      {MenuItemId::kOpen, "\xD9\x81\xD8\xAA\xD8\xAD Velarn", true, false},
      {MenuItemId::kStartup,
       "\xD8\xAA\xD8\xB4\xD8\xBA\xD9\x8A\xD9\x84 \xD9\x85\xD8\xB9 "
       "\xD8\xAA\xD8\xB3\xD8\xAC\xD9\x8A\xD9\x84 "
       "\xD8\xA7\xD9\x84\xD8\xAF\xD8\xAE\xD9\x88\xD9\x84",
       true, true},
      {MenuItemId::kUpdate,
       "\xD9\x81\xD8\xAD\xD8\xB5 "
       "\xD8\xA7\xD9\x84\xD8\xAA\xD8\xAD\xD8\xAF\xD9\x8A\xD8\xAB\xD8\xA7\xD8\xAA",
       true, false},
      {MenuItemId::kQuit,
       "\xD8\xAE\xD8\xB1\xD9\x88\xD8\xAC \xD9\x88\xD9\x82\xD8\xB7\xD8\xB9 "
       "\xD8\xA7\xD9\x84\xD8\xA7\xD8\xAA\xD8\xB5"
       "\xD8\xA7\xD9\x84",
       true, false},
  };
  // Must stop the test on a mismatch, because the loop runs to the menu's size and would read past
  // the end of the expected array if the menu were longer.
  ASSERT_EQ(menu.size(), std::size(expected));
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].id, expected[i].id);
    EXPECT_EQ(menu[i].title, expected[i].title);
    EXPECT_EQ(menu[i].enabled, expected[i].enabled);
    EXPECT_EQ(menu[i].check, expected[i].check);
  }
}

}  // namespace
}  // namespace Velarn::Status
