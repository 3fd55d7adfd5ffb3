// The remembered operator sign-in: one value per account under a fixed keyring service. This layer
// holds the status decisions of reading and saving; the store behind it is the Secret Service. Safe
// on any thread: it keeps no state of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Velarn::Status {

inline constexpr int kStatusOk = 0;
inline constexpr int kStatusItemNotFound = -25300;
inline constexpr int kStatusValueTooLong = -26275;
inline constexpr int kStatusOutOfMemory = -108;
inline constexpr int kStatusInvalidArgument = -50;

// A stored value held in memory only as long as needed; wiped when it goes.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  void Assign(const char* data, std::size_t size);
  std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};

// One keyring item per account. Each call returns 0, kStatusItemNotFound or the store's own failure
// status; the calls take no lock and may run on several threads at once.
class ISecretStore {
 public:
  virtual ~ISecretStore() = default;
  // Looks the item up; fills `data` with its value when `data` is not null.
  virtual int Find(std::string_view account, SecretBytes* data) = 0;
  virtual int Add(std::string_view account, std::string_view value) = 0;
  // Replaces the value of the existing item; its attributes stay.
  virtual int Modify(std::string_view account, std::string_view value) = 0;
  virtual int Delete(std::string_view account) = 0;
};

using Allocate = void* (*)(std::size_t size);

// On success `*value` is a NUL-terminated copy from `allocate`; on any other status it is null.
int LoginRead(ISecretStore& store, const char* account, char** value, Allocate allocate);
// Stores `password`, or deletes the item when it is null.
int LoginSave(ISecretStore& store, const char* account, const char* password);
// Wipes and frees a value from LoginRead.
void LoginFree(char* value);

}  // namespace Velarn::Status
