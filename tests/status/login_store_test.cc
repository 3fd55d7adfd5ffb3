/*
 * Checks how LoginRead and LoginSave turn a store's answers into status numbers, and a stored
 * value into a C string the caller frees. Both run against an in-memory store that records its
 * calls in order, so a test can assert which operations were asked for as well as the result. The
 * table tests build a fresh store for each case, since items and recorded calls would otherwise
 * carry over. A successful read is released through LoginFree, while a failed one must leave the
 * caller's pointer null.
 */
#include "status/login_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace Velarn::Status {
namespace {

// Items in memory; a status forced for the next search, and a record of the writes.
struct FakeStore : ISecretStore {
  std::map<std::string, std::string> items;
  // While not zero, it is returned before the items are looked at, so it hides even a stored one.
  // It stays in force until changed.
  int search_failure = 0;
  int write_status = 0;
  std::vector<std::string> calls;

  int Find(std::string_view account, SecretBytes* data) override {
    // The two names show whether the value itself was requested. The LoginSave cases expect plain
    // "find", so a save must not fetch the old secret just to learn that it exists.
    calls.push_back(data != nullptr ? "find-data" : "find");
    if (search_failure != 0) return search_failure;
    const auto it = items.find(std::string(account));
    if (it == items.end()) return kStatusItemNotFound;
    if (data != nullptr) data->Assign(it->second.data(), it->second.size());
    return kStatusOk;
  }
  int Add(std::string_view account, std::string_view value) override {
    calls.push_back("add");
    // A failed write is recorded but leaves the items as they were.
    if (write_status == 0) items[std::string(account)] = value;
    return write_status;
  }
  int Modify(std::string_view account, std::string_view value) override {
    calls.push_back("modify");
    if (write_status == 0) items[std::string(account)] = value;
    return write_status;
  }
  int Delete(std::string_view account) override {
    calls.push_back("delete");
    if (write_status == 0) items.erase(std::string(account));
    return write_status;
  }
};

// Has malloc's signature, so it fits the allocate column and drives the out-of-memory case without
// using up memory.
void* FailingAllocate(std::size_t) { return nullptr; }

// The limit is inclusive: 4096 bytes are returned and 4097 are refused.
TEST(LoginRead, StatusAndValueForEachStoredItem) {
  const struct {
    const char* name;
    bool stored;
    std::string value;
    int search_failure;
    Allocate allocate;
    int status;
  } cases[] = {
      {"never saved", false, "", 0, std::malloc, kStatusItemNotFound},
      {"exactly 4096 bytes", true, std::string(4096, 'a'), 0, std::malloc, kStatusOk},
      {"4097 bytes", true, std::string(4097, 'a'), 0, std::malloc, kStatusValueTooLong},
      {"empty value", true, "", 0, std::malloc, kStatusOk},
      {"UTF-8 and JSON", true, "{\"username\":\"\xD8\xB9\",\"password\":\"p\\\"w\"}", 0,
       std::malloc, kStatusOk},
      {"store failure passes through", true, "x", -25291, std::malloc, -25291},
      {"no memory for the copy", true, "x", 0, FailingAllocate, kStatusOutOfMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    store.search_failure = c.search_failure;
    if (c.stored) store.items["acct"] = c.value;
    char* value = reinterpret_cast<char*>(&store);  // anything but null: it must be reset
    EXPECT_EQ(LoginRead(store, "acct", &value, c.allocate), c.status);
    if (c.status == kStatusOk) {
      ASSERT_NE(value, nullptr);
      // Building a string reads up to the terminator, so equality also shows that the copy ends
      // right after the value. For 4096 bytes the copy needs a 4097th for the NUL.
      EXPECT_EQ(std::string(value), c.value);
      LoginFree(value);
    } else {
      EXPECT_EQ(value, nullptr);  // nothing to free after a failure
    }
  }
}

// A null password asks for deletion, and one that is not null for a write. The search then
// decides: a found item is deleted or modified, a missing one is left alone or added. If the
// search fails otherwise, its status is returned and no write follows.
TEST(LoginSave, DecisionsBySearchResultAndPassword) {
  const struct {
    const char* name;
    const char* password;
    bool stored;
    int search_failure;
    int write_status;
    std::vector<std::string> calls;
    int status;
  } cases[] = {
      {"delete missing", nullptr, false, 0, 0, {"find"}, kStatusOk},
      {"delete existing", nullptr, true, 0, 0, {"find", "delete"}, kStatusOk},
      {"delete fails", nullptr, true, 0, -25308, {"find", "delete"}, -25308},
      {"delete after failed search", nullptr, true, -25291, 0, {"find"}, -25291},
      {"replace existing", "new", true, 0, 0, {"find", "modify"}, kStatusOk},
      {"add new", "new", false, 0, 0, {"find", "add"}, kStatusOk},
      {"add fails", "new", false, 0, -2070, {"find", "add"}, -2070},
      {"write after failed search", "new", true, -128, 0, {"find"}, -128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    if (c.stored) store.items["acct"] = "old";
    store.search_failure = c.search_failure;
    store.write_status = c.write_status;
    EXPECT_EQ(LoginSave(store, "acct", c.password), c.status);
    // Comparing the whole sequence also catches an extra call or a wrong order.
    EXPECT_EQ(store.calls, c.calls);
  }
}

TEST(LoginSave, ValuesOfAnyLengthAreStoredAndAccountsStayApart) {
  FakeStore store;
  EXPECT_EQ(LoginSave(store, "a", std::string(5000, 'x').c_str()),
            kStatusOk);  // no limit on writing
  // An empty password is a value to store; only null deletes.
  EXPECT_EQ(LoginSave(store, "b", ""), kStatusOk);
  EXPECT_EQ(store.items.size(), 2u);
  EXPECT_EQ(LoginSave(store, "a", nullptr), kStatusOk);
  char* value = nullptr;
  EXPECT_EQ(LoginRead(store, "a", &value, std::malloc), kStatusItemNotFound);
  ASSERT_EQ(LoginRead(store, "b", &value, std::malloc), kStatusOk);
  EXPECT_STREQ(value, "");
  LoginFree(value);
}

TEST(LoginStoreBadInput, NullArgumentsAreRefusedWithoutTouchingTheStore) {
  FakeStore store;
  char* value = reinterpret_cast<char*>(&store);
  EXPECT_EQ(LoginRead(store, nullptr, &value, std::malloc), kStatusInvalidArgument);
  // The output is reset even when the account is refused, so a caller never frees a stale pointer.
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(LoginRead(store, "a", nullptr, std::malloc), kStatusInvalidArgument);
  EXPECT_EQ(LoginSave(store, nullptr, "x"), kStatusInvalidArgument);
  // Even a search would have been recorded, so the arguments must be checked before the store is
  // used.
  EXPECT_TRUE(store.calls.empty());
  LoginFree(nullptr);
}

}  // namespace
}  // namespace Velarn::Status
