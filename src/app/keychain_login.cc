#include "app/keychain_login.h"

#include <cstring>
#include <memory>
#include <utility>

#include "app/app_texts.h"
#include "app/plugin_library.h"
#include "core/base/errors.h"

namespace Velarn::App {

namespace {

// The keyring's answer for an account that has no item.
constexpr int kItemNotFound = -25300;

[[noreturn]] void Fail(std::string_view lead, int status) {
  throw Core::InvalidOperationError(std::string(lead) + std::to_string(status) + std::string(kKeychainClose));
}

}  // namespace

KeychainBinding::KeychainBinding(std::filesystem::path plugin) : plugin_(std::move(plugin)) {}

void KeychainBinding::Bind() {
  std::call_once(once_, [this] {
    // Caught here: call_once would run the binding again after an exception, and a failed binding stays
    // failed.
    try {
      void* library = OpenPlugin(plugin_);
      read_ = BindPlugin<ReadFunction>(library, "VLLoginRead");
      save_ = BindPlugin<SaveFunction>(library, "VLLoginSave");
      free_ = BindPlugin<FreeFunction>(library, "VLLoginFree");
    } catch (...) {
      failure_ = std::current_exception();
    }
  });
  if (failure_) std::rethrow_exception(failure_);
}

std::optional<std::string> KeychainBinding::Read(const std::string& key) {
  Bind();
  char* value = nullptr;
  const int status = read_(key.c_str(), &value);
  if (status == kItemNotFound) return std::nullopt;
  if (status != 0) Fail(kKeychainReadLead, status);
  // The plug-in's buffer goes back to it however the copy ends.
  const std::unique_ptr<char, FreeFunction> owned(value, free_);
  if (value == nullptr) return std::string();
  return std::string(value, std::strlen(value));
}

void KeychainBinding::Save(const std::string& key, const std::optional<std::string>& value) {
  Bind();
  const int status = save_(key.c_str(), value ? value->c_str() : nullptr);
  if (status != 0) Fail(kKeychainSaveLead, status);
}

namespace {
KeychainBinding& ProcessBinding() {
  static KeychainBinding binding(StatusPluginPath());
  return binding;
}
}  // namespace

std::optional<std::string> KeychainLogin::Read(const std::string& key) { return ProcessBinding().Read(key); }

void KeychainLogin::Save(const std::string& key, const std::optional<std::string>& value) {
  ProcessBinding().Save(key, value);
}

}  // namespace Velarn::App
