// The keychain bridge over a stand-in plug-in: the status numbers as a text, an absent item or an error that
// names only the number, the plug-in's buffer always released, and a binding that fails for good.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/app_texts.h"
#include "app/keychain_login.h"
#include "app_test_support.h"
#include "core/base/errors.h"
#include "fake_status_plugin.h"

namespace Velarn::App {
namespace {

// Loading a library that is already loaded gives the same instance, so this reaches the very
// record that the binding's calls change. The handle is not closed, which keeps the library and
// its record in memory between calls.
FakeStatus& Fake() {
  void* library = dlopen(FAKE_STATUS_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  auto* state = reinterpret_cast<FakeStatusStateFunction>(dlsym(library, "FakeStatusState"));
  return *state();
}

class KeychainBindingTest : public testing::Test {
 protected:
  // The record outlives each fixture, so counters and items left by an earlier test are wiped
  // here.
  void SetUp() override { Fake() = FakeStatus{}; }
  KeychainBinding keychain{FAKE_STATUS_PLUGIN};
};

// Turns the expected error into its text. Another exception type passes through and fails the
// test, and a call that succeeds gives "no error", which matches none of the expected texts.
std::string FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Core::InvalidOperationError& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(KeychainBindingTest, ReadsTextsExactlyAndReleasesTheirBuffers) {
  EXPECT_EQ(keychain.Read("operator-A"), std::nullopt);
  EXPECT_EQ(Fake().frees, 0);  // nothing was allocated for a missing item

  // Holds two-byte and three-byte UTF-8 characters, so a conversion on the way in or out would
  // show as a difference.
  const std::string text = "{\"username\":\"\xC3\xA9l\xC3\xA8ve\",\"password\":\"p\xE2\x82\xAC\"}";
  keychain.Save("operator-A", text);
  EXPECT_EQ(keychain.Read("operator-A"), text);
  EXPECT_EQ(Fake().frees, 1);
  keychain.Save("operator-A", "");
  // An empty text must come back as empty and not as absent; its buffer is freed as well, which
  // takes the count from 1 to 2.
  EXPECT_EQ(keychain.Read("operator-A"), "");
  EXPECT_EQ(Fake().frees, 2);

  keychain.Save("operator-A", "replaced");
  EXPECT_EQ(keychain.Read("operator-A"), "replaced");
  keychain.Save("operator-A", std::nullopt);
  ASSERT_FALSE(Fake().saved.empty());
  EXPECT_EQ(Fake().saved.back(), std::nullopt);  // NULL deletes
  EXPECT_EQ(keychain.Read("operator-A"), std::nullopt);
  keychain.Save("operator-never", std::nullopt);  // deleting what is not there succeeds
}

TEST_F(KeychainBindingTest, StatusNumbersBecomeErrorsThatNameOnlyTheNumber) {
  Fake().items["operator-A"] = std::string(4097, 'x');
  const auto too_long = FailureOf([&] { keychain.Read("operator-A"); });
  EXPECT_EQ(too_long, std::string(kKeychainReadLead) + "-26275" + std::string(kKeychainClose));
  EXPECT_EQ(Fake().frees, 0);

  Fake().fail_with = -25291;
  const auto read = FailureOf([&] { keychain.Read("operator-secret-account"); });
  const auto save = FailureOf([&] { keychain.Save("operator-secret-account", "the password"); });
  EXPECT_EQ(read, std::string(kKeychainReadLead) + "-25291" + std::string(kKeychainClose));
  EXPECT_EQ(save, std::string(kKeychainSaveLead) + "-25291" + std::string(kKeychainClose));
  // The account and the password were both passed in, and neither may leak into an error text.
  for (const auto& message : {read, save}) {
    EXPECT_EQ(message.find("secret-account"), std::string::npos);
    EXPECT_EQ(message.find("the password"), std::string::npos);
  }
}

// Needs no fixture, and GoogleTest does not allow TEST and TEST_F in one suite, hence the slightly
// different suite name.
TEST(KeychainBinding, AFailedBindingStaysFailed) {
  Testing::TempFolder temp;
  const auto plugin = temp.Path() / "libVelarnStatus.so";
  // Constructed while no file is at this path: the failure appears at the first call, not here.
  KeychainBinding keychain(plugin);
  const auto first = FailureOf([&] { keychain.Read("operator-A"); });
  EXPECT_EQ(first, kPluginMissingText);
  // The plug-in appearing later changes nothing: the binding is not tried again.
  std::filesystem::copy_file(FAKE_STATUS_PLUGIN, plugin);
  EXPECT_EQ(FailureOf([&] { keychain.Read("operator-A"); }), first);
  EXPECT_EQ(FailureOf([&] { keychain.Save("operator-A", "x"); }), first);

  // This library loads but lacks exports, which gives the same text as a missing one.
  KeychainBinding incomplete(FAKE_STATUS_PLUGIN_INCOMPLETE);
  EXPECT_EQ(FailureOf([&] { incomplete.Save("operator-A", "x"); }), kPluginMissingText);
  EXPECT_EQ(FailureOf([&] { incomplete.Save("operator-A", "x"); }), kPluginMissingText);
}

TEST_F(KeychainBindingTest, TwoFirstCallsAtOnceBindOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  // Set before the threads start, because this write does not take the plug-in's mutex.
  Fake().items["operator-A"] = "value";
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (keychain.Read("operator-A") == "value") ++found;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(found.load(), 8);
  // One free for each of the eight reads: no buffer is kept or released twice.
  EXPECT_EQ(Fake().frees, 8);
}

}  // namespace
}  // namespace Velarn::App
