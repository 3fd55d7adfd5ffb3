// The member names of the records' JSON form, in declaration order, shared by the writer and the
// reader. Internal to the codec.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/wire/shared_constants.h"

namespace Velarn::Core::JsonMembers {

inline constexpr std::array<std::string_view, 24> kMessage = {
    "kind",   "id",      "secret",       "name", "platform", "control", "action",
    "x",      "y",       "text",         "key",  "endX",     "endY",    "delta",
    "token",  "size",    "sequence",     "hash", "data",     "devices", "fixedPassword",
    "online", "details", "previousToken"};
inline constexpr std::array<std::string_view, 9> kDeviceInfo = {
    "id",      "name",    "platform",          "lastConnected", "online",
    "details", "version", "backgroundService", "updateStatus"};
inline constexpr std::array<std::string_view, 4> kDeviceDetails = {"localAddresses", "macAddresses",
                                                                   "user", "publicAddress"};
inline constexpr std::array<std::string_view, 2> kLoginCredentials = {"username", "password"};
inline constexpr std::array<std::string_view, 1> kLoginToken = {"token"};

// The input actions that carry a text and a key are named after the members that carry them.
static_assert(kMessage[9] == Shared::kActionText && kMessage[10] == Shared::kActionKey);

// The longest member name; longer keys match nothing.
inline constexpr std::size_t kLongestName = 17;

// Member names are short: comparing them byte by byte in place beats a call to memcmp.
constexpr bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Finds `key` among `names`, trying `hint` first: writers put members in declaration order, so the
// next member after the previous one is the usual match. Returns -1 for no match.
template <std::size_t N>
constexpr int FindMember(const std::array<std::string_view, N>& names, std::string_view key,
                         std::size_t hint) {
  if (hint < N && SameName(names[hint], key)) return static_cast<int>(hint);
  for (std::size_t i = 0; i < N; ++i) {
    if (SameName(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// The member prefixes as written, prepared at build time from the names: `{"kind":`, `,"id":`, ...
template <std::size_t N>
struct EncodedMembers {
  std::array<char, 512> text{};
  std::array<std::uint16_t, N + 1> start{};

  [[nodiscard]] constexpr std::string_view operator[](std::size_t i) const {
    return {text.data() + start[i], static_cast<std::size_t>(start[i + 1] - start[i])};
  }
};

template <std::size_t N>
consteval EncodedMembers<N> Encode(const std::array<std::string_view, N>& names) {
  EncodedMembers<N> encoded;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < N; ++i) {
    encoded.start[i] = static_cast<std::uint16_t>(pos);
    encoded.text[pos++] = i == 0 ? '{' : ',';
    encoded.text[pos++] = '"';
    for (char c : names[i]) encoded.text[pos++] = c;
    encoded.text[pos++] = '"';
    encoded.text[pos++] = ':';
  }
  encoded.start[N] = static_cast<std::uint16_t>(pos);
  return encoded;
}

}  // namespace Velarn::Core::JsonMembers
