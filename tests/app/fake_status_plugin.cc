/*
 * Keeps one process-wide record behind C exports: a test takes its address through
 * FakeStatusState(), sets the keyring items or a failure status, lets the code under test call in,
 * and then reads the counters and lists. Only the keyring functions take the mutex, and the
 * pointer handed to the test is not covered by it. A test therefore prepares the record before it
 * starts threads and reads it after joining them.
 */
#include "fake_status_plugin.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
FakeStatus state;
// The keyring functions may be called from several threads at once.
std::mutex keyring_mutex;
}

extern "C" {

__attribute__((visibility("default"))) FakeStatus* FakeStatusState() { return &state; }

// The incomplete variant lacks one status and one keyring export.
#ifndef FAKE_INCOMPLETE
__attribute__((visibility("default"))) void VLStatusCreate(VLActionCallback callback) {
  ++state.creates;
  state.action = callback;
}
#endif

__attribute__((visibility("default"))) void VLStatusUpdate(int online, const char* status, const char* update) {
  state.updates.push_back(std::to_string(online) + "|" + status + "|" + update);
}

__attribute__((visibility("default"))) void VLStatusRemove(void) { ++state.removes; }

__attribute__((visibility("default"))) void VLStatusOpen(void) { ++state.opens; }

__attribute__((visibility("default"))) int VLLoginRead(const char* account, char** value) {
  const std::lock_guard lock(keyring_mutex);
  ++state.reads;
  *value = nullptr;
  // A scripted status wins over the lookup, and the output stays null.
  if (state.fail_with) return *state.fail_with;
  const auto found = state.items.find(account);
  if (found == state.items.end()) return VL_STATUS_ITEM_NOT_FOUND;
  // A value of 4096 bytes still passes; 4097 does not.
  if (found->second.size() > 4096) return VL_STATUS_VALUE_TOO_LONG;
  *value = static_cast<char*>(std::malloc(found->second.size() + 1));
  // The copy includes the final zero byte, so an empty value still yields a one-byte buffer to
  // free, unlike a missing item.
  std::memcpy(*value, found->second.c_str(), found->second.size() + 1);
  return VL_STATUS_OK;
}

__attribute__((visibility("default"))) int VLLoginSave(const char* account, const char* password) {
  const std::lock_guard lock(keyring_mutex);
  // Recorded before the scripted failure is looked at, so refused saves show up too.
  state.saved.push_back(password != nullptr ? std::optional<std::string>(password) : std::nullopt);
  if (state.fail_with) return *state.fail_with;
  if (password == nullptr) {
    state.items.erase(account);
  } else {
    state.items[account] = password;
  }
  return VL_STATUS_OK;
}

#ifndef FAKE_INCOMPLETE
__attribute__((visibility("default"))) void VLLoginFree(char* value) {
  const std::lock_guard lock(keyring_mutex);
  if (value != nullptr) ++state.frees;
  std::free(value);
}
#endif

__attribute__((visibility("default"))) void VLFileSave(const char* name, VLFileCallback done) {
  state.save_names.emplace_back(name);
  state.save_done = done;
}

}  // extern "C"
