// The JSON form of the records: compact UTF-8, every member written in declaration order, camel-case names;
// a strict reader (depth 64, case-sensitive names, last duplicate wins, no numbers from strings).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/message.h"

namespace Velarn::Core {

// The record types the codec serves.
template <typename T>
concept JsonRecord =
    std::same_as<T, Message> || std::same_as<T, DeviceInfo> || std::same_as<T, DeviceDetails> ||
    std::same_as<T, LoginCredentials> || std::same_as<T, LoginToken>;

// The one codec of the records. Reads raise JsonError for text that is not the record's JSON form
// and yield nullopt for the literal null; writes raise InvalidArgumentError for a NaN or infinite
// double and then write nothing. Safe to use from any number of threads at once.
//
// There is one read and one write per record type (and Read<T>/Write<T> over them), so a type the
// codec does not serve cannot be asked for: it does not compile. Texts are written as UTF-8 with
// only the quote, the backslash and control characters escaped; a text that is not valid UTF-8, and
// a date-time outside years 1 to 9999, are refused like a NaN. Date-times are read in the forms
// that ParseDateTime (core/date_time.h) accepts: the written form, and `Z` as the offset.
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

  // The same by type, for generic callers; a type the codec does not serve does not compile.
  template <JsonRecord T>
  [[nodiscard]] std::string Write(const T& record) const;
  template <JsonRecord T>
  [[nodiscard]] std::optional<T> Read(std::string_view json) const;

 private:
  MessageJsonContext() = default;
};

template <JsonRecord T>
std::string MessageJsonContext::Write(const T& record) const {
  if constexpr (std::same_as<T, Message>) return WriteMessage(record);
  if constexpr (std::same_as<T, DeviceInfo>) return WriteDeviceInfo(record);
  if constexpr (std::same_as<T, DeviceDetails>) return WriteDeviceDetails(record);
  if constexpr (std::same_as<T, LoginCredentials>) return WriteLoginCredentials(record);
  if constexpr (std::same_as<T, LoginToken>) return WriteLoginToken(record);
}

template <JsonRecord T>
std::optional<T> MessageJsonContext::Read(std::string_view json) const {
  if constexpr (std::same_as<T, Message>) return ReadMessage(json);
  if constexpr (std::same_as<T, DeviceInfo>) return ReadDeviceInfo(json);
  if constexpr (std::same_as<T, DeviceDetails>) return ReadDeviceDetails(json);
  if constexpr (std::same_as<T, LoginCredentials>) return ReadLoginCredentials(json);
  if constexpr (std::same_as<T, LoginToken>) return ReadLoginToken(json);
}

}  // namespace Velarn::Core
