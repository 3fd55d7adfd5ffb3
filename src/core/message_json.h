// The JSON form of the records: compact UTF-8, every member written in declaration order, camel-case names;
// a strict reader (depth 64, case-sensitive names, last duplicate wins, no numbers from strings).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"

namespace Velarn::Core {

// The one codec of the records. Reads raise JsonError for text that is not the record's JSON form and yield
// nullopt for the literal null; writes raise InvalidArgumentError for a NaN or infinite double and then
// write nothing. Safe to use from any number of threads at once.
class MessageJsonContext {
 public:
  static const MessageJsonContext& Default();

  [[nodiscard]] std::string WriteMessage(const Message& message) const;
  [[nodiscard]] std::optional<Message> ReadMessage(std::string_view json) const;

  [[nodiscard]] std::string WriteDeviceInfo(const DeviceInfo& info) const;
  [[nodiscard]] std::optional<DeviceInfo> ReadDeviceInfo(std::string_view json) const;

  [[nodiscard]] std::string WriteDeviceDetails(const DeviceDetails& details) const;
  [[nodiscard]] std::optional<DeviceDetails> ReadDeviceDetails(std::string_view json) const;

  [[nodiscard]] std::string WriteLoginCredentials(const LoginCredentials& credentials) const;
  [[nodiscard]] std::optional<LoginCredentials> ReadLoginCredentials(std::string_view json) const;

  [[nodiscard]] std::string WriteLoginToken(const LoginToken& token) const;
  [[nodiscard]] std::optional<LoginToken> ReadLoginToken(std::string_view json) const;

 private:
  MessageJsonContext() = default;
};

}  // namespace Velarn::Core
