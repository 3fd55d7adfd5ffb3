#include "core/base/base64.h"

#include <openssl/evp.h>

#include <array>

#include "core/base/errors.h"

namespace Velarn::Core {

namespace {

constexpr std::string_view kBadBase64Text = "The data is not valid base64.";

// 0..63 for an alphabet character, -1 otherwise.
constexpr std::array<std::int8_t, 256> MakeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kTable = MakeTable();

[[noreturn]] void Bad() { throw InvalidDataError(std::string(kBadBase64Text)); }

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return text;
  // EVP_EncodeBlock writes the standard alphabet with padding, no line breaks, and a terminating NUL.
  std::vector<unsigned char> out(text.size() + 1);
  const int written = EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size()));
  text.assign(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(written));
  return text;
}

std::vector<std::uint8_t> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) Bad();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::array<int, 4> values{};
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      if (c == '=') {
        // Padding only in the last quad, only in its last two places, and nothing but padding after it.
        if (!last || i < 2) Bad();
        ++padding;
        values[i] = 0;
        continue;
      }
      if (padding > 0) Bad();
      const int value = kTable[static_cast<unsigned char>(c)];
      if (value < 0) Bad();
      values[i] = value;
    }
    const std::uint32_t group = (static_cast<std::uint32_t>(values[0]) << 18) |
                                (static_cast<std::uint32_t>(values[1]) << 12) |
                                (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
    // Bits that padding leaves over must be zero, so every byte sequence has exactly one encoding.
    if (padding == 1 && (group & 0xFF) != 0) Bad();
    if (padding == 2 && (group & 0xFFFF) != 0) Bad();
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>((group >> 8) & 0xFF));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group & 0xFF));
  }
  return bytes;
}

}  // namespace Velarn::Core
