// The value records that cross a process boundary: the relay protocol's Message and the records it carries,
// and the operator's credentials and token. Records hold data only and check nothing; limits live with the
// operations that send or receive them.
//
// Records are aggregates: build them with designated initialisers in declaration order
// (`Message{.Kind = "join", .Id = id}`); omitted members take their defaults. Copy-with-changes is a copy
// followed by assignments; nested records and the device list are shared, never duplicated. Once a record
// is handed to another task or thread it is not changed again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/shared_constants.h"

namespace Velarn::Core {

// Text that may be absent: absent and empty are different values.
using OptionalText = std::optional<std::string>;

// A point in time with 100-nanosecond resolution and a UTC offset in whole minutes. `ticks` counts local
// time (UTC plus the offset) from 0001-01-01T00:00:00.
struct DateTimeOffset {
  static constexpr std::int64_t kTicksPerSecond = 10'000'000;
  static constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;

  std::int64_t ticks = 0;
  std::int16_t offset_minutes = 0;

  [[nodiscard]] std::int64_t UtcTicks() const { return ticks - offset_minutes * kTicksPerMinute; }
  // Equality is by instant: the offset takes no part.
  friend bool operator==(const DateTimeOffset& a, const DateTimeOffset& b) {
    return a.UtcTicks() == b.UtcTicks();
  }
};

struct DeviceDetails final {
  OptionalText LocalAddresses{};
  OptionalText MacAddresses{};
  OptionalText User{};
  // The host never fills this in; any other value comes from the relay.
  OptionalText PublicAddress = std::string(Shared::kNoValue);

  friend bool operator==(const DeviceDetails& a, const DeviceDetails& b);
  [[nodiscard]] std::size_t Hash() const;
  [[nodiscard]] std::string ToString() const;
};

using DeviceDetailsPtr = std::shared_ptr<const DeviceDetails>;

struct DeviceInfo final {
  OptionalText Id{};
  OptionalText Name{};
  OptionalText Platform{};
  DateTimeOffset LastConnected{};
  bool Online = false;
  DeviceDetailsPtr Details{};
  OptionalText Version{};
  bool BackgroundService = false;
  OptionalText UpdateStatus{};

  friend bool operator==(const DeviceInfo& a, const DeviceInfo& b);
  [[nodiscard]] std::size_t Hash() const;
  [[nodiscard]] std::string ToString() const;
};

using DeviceInfoPtr = std::shared_ptr<const DeviceInfo>;
// Entries may be null. Messages compare their device lists by identity (the same list object), not by
// content.
using DeviceList = std::vector<DeviceInfoPtr>;
using DeviceListPtr = std::shared_ptr<const DeviceList>;

// The one message of the relay protocol: every WebSocket text message between a host, a viewer and the
// relay. Its Kind says what it is; each kind uses a few of the other members.
struct Message final {
  OptionalText Kind{};
  OptionalText Id{};
  OptionalText Secret{};
  OptionalText Name{};
  OptionalText Platform{};
  bool Control = false;
  OptionalText Action{};
  double X = 0;
  double Y = 0;
  OptionalText Text{};
  OptionalText Key{};
  double EndX = 0;
  double EndY = 0;
  std::int32_t Delta = 0;
  OptionalText Token{};
  std::int64_t Size = 0;
  std::int32_t Sequence = 0;
  OptionalText Hash{};
  OptionalText Data{};
  DeviceListPtr Devices{};
  bool FixedPassword = false;
  bool Online = false;
  DeviceDetailsPtr Details{};
  OptionalText PreviousToken{};

  // Doubles compare equal when numerically equal or both NaN; Devices by identity.
  friend bool operator==(const Message& a, const Message& b);
  [[nodiscard]] std::size_t HashCode() const;
  // For diagnostics only: credentials (Secret, Token, PreviousToken) are masked. Never logged or sent.
  [[nodiscard]] std::string ToString() const;
};

struct LoginCredentials final {
  OptionalText Username{};
  OptionalText Password{};

  friend bool operator==(const LoginCredentials&, const LoginCredentials&) = default;
  [[nodiscard]] std::size_t Hash() const;
  [[nodiscard]] std::string ToString() const;  // the password is masked
};

struct LoginToken final {
  OptionalText Token{};

  friend bool operator==(const LoginToken&, const LoginToken&) = default;
  [[nodiscard]] std::size_t Hash() const;
  [[nodiscard]] std::string ToString() const;  // the token is masked
};

}  // namespace Velarn::Core

template <>
struct std::hash<Velarn::Core::Message> {
  std::size_t operator()(const Velarn::Core::Message& m) const { return m.HashCode(); }
};
template <>
struct std::hash<Velarn::Core::DeviceInfo> {
  std::size_t operator()(const Velarn::Core::DeviceInfo& d) const { return d.Hash(); }
};
template <>
struct std::hash<Velarn::Core::DeviceDetails> {
  std::size_t operator()(const Velarn::Core::DeviceDetails& d) const { return d.Hash(); }
};
template <>
struct std::hash<Velarn::Core::LoginCredentials> {
  std::size_t operator()(const Velarn::Core::LoginCredentials& c) const { return c.Hash(); }
};
template <>
struct std::hash<Velarn::Core::LoginToken> {
  std::size_t operator()(const Velarn::Core::LoginToken& t) const { return t.Hash(); }
};
