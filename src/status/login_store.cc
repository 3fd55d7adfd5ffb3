/*
 * Turns keyring lookups into C-style results: reading copies a found value into memory the caller
 * owns, and saving looks the item up first to choose between adding, modifying and deleting. Other
 * store failures pass through unchanged. A value read goes back through LoginFree.
 */
#include "status/login_store.h"

#include <cstdlib>
#include <cstring>

#include "status/status_texts.h"

namespace Velarn::Status {

SecretBytes::~SecretBytes() {
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
}

void SecretBytes::Assign(const char* data, std::size_t size) {
  // Wiped first, since clear() only resets the length and leaves the old bytes in the buffer.
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.reserve(size);  // one allocation, so no stray copy is left behind by growth
  bytes_.append(data, size);
}

int LoginRead(ISecretStore& store, const char* account, char** value, Allocate allocate) {
  if (value == nullptr) return kStatusInvalidArgument;
  *value = nullptr;
  if (account == nullptr) return kStatusInvalidArgument;
  SecretBytes data;
  const int status = store.Find(account, &data);
  if (status != kStatusOk) return status;
  const std::string_view bytes = data.view();
  if (bytes.size() > kLoginValueLimit) return kStatusValueTooLong;
  // Must pair with std::free in LoginFree; a 5-byte value takes 6 with its terminator.
  auto* copy = static_cast<char*>(allocate(bytes.size() + 1));
  if (copy == nullptr) return kStatusOutOfMemory;
  std::memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  *value = copy;
  return kStatusOk;
}

int LoginSave(ISecretStore& store, const char* account, const char* password) {
  if (account == nullptr) return kStatusInvalidArgument;
  const int found = store.Find(account, nullptr);
  if (password == nullptr) {
    // Deleting an absent item counts as success, so clearing twice is harmless.
    if (found == kStatusItemNotFound) return kStatusOk;
    if (found == kStatusOk) return store.Delete(account);
    return found;
  }
  if (found == kStatusOk) return store.Modify(account, password);
  if (found == kStatusItemNotFound) return store.Add(account, password);
  return found;
}

void LoginFree(char* value) {
  if (value == nullptr) return;
  explicit_bzero(value, std::strlen(value));
  std::free(value);
}

}  // namespace Velarn::Status
