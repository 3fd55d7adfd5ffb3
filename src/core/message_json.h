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
//
// There is one read and one write per record type, so a type the codec does not serve cannot be asked for.
// Texts are written as UTF-8 with only the quote, the backslash and control characters escaped; a text that
// is not valid UTF-8, and a date-time outside years 1 to 9999, are refused like a NaN. Date-times are read
// in the forms that ParseDateTime (core/date_time.h) accepts: the written form, and `Z` as the offset.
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
