/*
 * Checks the GUID, SHA-256 and hex helpers against fixed digests and against each other: the hex
 * check validates the GUIDs, and the one-shot digest is the yardstick for the incremental one.
 */
#include "core/base/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace Velarn::Core {
namespace {

TEST(IdsTest, GuidIsThirtyTwoLowerCaseHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto guid = NewGuid();
    ASSERT_TRUE(IsHex(guid, 32)) << guid;
    // IsHex accepts both cases, as the "0aF9" check further down shows, so upper case has to be
    // ruled out separately.
    for (char c : guid) ASSERT_FALSE(c >= 'A' && c <= 'F') << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(IdsTest, Sha256IsUpperCaseAndIncrementalMatchesOneShot) {
  EXPECT_EQ(Sha256Hex(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(Sha256Hex("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  Sha256 hash;
  const std::string a = "a";
  const std::string bc = "bc";
  hash.Update({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()});
  hash.Update({reinterpret_cast<const std::uint8_t*>(bc.data()), bc.size()});
  EXPECT_EQ(hash.FinishHex(), Sha256Hex("abc"));
}

TEST(IdsTest, IsHexChecksLengthAndDigits) {
  EXPECT_TRUE(IsHex("0aF9", 4));
  EXPECT_FALSE(IsHex("0aF9", 5));
  EXPECT_FALSE(IsHex("0aG9", 4));
}

}  // namespace
}  // namespace Velarn::Core
