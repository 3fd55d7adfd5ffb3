// The application's only way to the keyring item that remembers an operator's sign-in: the status
// plug-in's three keyring functions, bound by name the first time they are needed. Status numbers become
// a text, an absent value or an error that carries the number and nothing else (neither the account nor
// the value is ever part of a message, and nothing is logged).
//
// Threading: Read and Save run on any thread; callers keep them off the main thread because the keyring
// may wait on its service. The binding happens once, also when two threads ask together; a failed
// binding is not tried again, and every later call fails the same way.
#pragma once

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace Velarn::App {

class KeychainBinding {
 public:
  explicit KeychainBinding(std::filesystem::path plugin);
  KeychainBinding(const KeychainBinding&) = delete;
  KeychainBinding& operator=(const KeychainBinding&) = delete;

  // The stored text, or nullopt when there is no item. Raises InvalidOperationError for any other status.
  std::optional<std::string> Read(const std::string& key);
  // Stores `value`, or deletes the item when it is nullopt (deleting a missing item succeeds).
  void Save(const std::string& key, const std::optional<std::string>& value);

 private:
  using ReadFunction = int (*)(const char*, char**);
  using SaveFunction = int (*)(const char*, const char*);
  using FreeFunction = void (*)(char*);

  void Bind();

  const std::filesystem::path plugin_;
  std::once_flag once_;
  std::exception_ptr failure_;
  ReadFunction read_ = nullptr;
  SaveFunction save_ = nullptr;
  FreeFunction free_ = nullptr;
};

// The process's binding of the plug-in beside the program.
class KeychainLogin {
 public:
  KeychainLogin() = delete;
  static std::optional<std::string> Read(const std::string& key);
  static void Save(const std::string& key, const std::optional<std::string>& value);
};

}  // namespace Velarn::App
