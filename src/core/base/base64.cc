#include "core/base/base64.h"

#include <array>
#include <cstring>

#include "core/base/errors.h"

namespace Velarn::Core {

namespace {

constexpr std::string_view kBadBase64Text = "The data is not valid base64.";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// For each position in a quad of characters, each character's six bits already in their place of the
// quad's 24 bits; anything outside the alphabet sets a bit above them, so one OR of four lookups both
// assembles a quad and tells whether it is clean.
constexpr std::uint32_t kInvalid = 0x01000000;
using Table = std::array<std::uint32_t, 256>;
constexpr Table MakeTable(int shift) {
  Table table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << shift;
  }
  return table;
}
constexpr std::array<Table, 4> kQuad = {MakeTable(18), MakeTable(12), MakeTable(6), MakeTable(0)};

// The two characters of every 12 bits, so three bytes take two lookups.
constexpr std::array<char, 2 * 4096> MakePairs() {
  std::array<char, 2 * 4096> pairs{};
  for (std::size_t i = 0; i < 4096; ++i) {
    pairs[2 * i] = kAlphabet[i >> 6];
    pairs[2 * i + 1] = kAlphabet[i & 63];
  }
  return pairs;
}
constexpr auto kPairs = MakePairs();

[[noreturn]] void Bad() { throw InvalidDataError(std::string(kBadBase64Text)); }

std::uint32_t Quad(const unsigned char* c) {
  return kQuad[0][c[0]] | kQuad[1][c[1]] | kQuad[2][c[2]] | kQuad[3][c[3]];
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  char* out = text.data();
  const std::uint8_t* in = bytes.data();
  const std::uint8_t* const whole = in + bytes.size() / 3 * 3;
  for (; in < whole; in += 3, out += 4) {
    const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, &kPairs[2 * (group >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (group & 0xFFF)], 2);
  }
  const std::size_t rest = bytes.size() % 3;
  if (rest > 0) {
    const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    out[0] = kAlphabet[group >> 18];
    out[1] = kAlphabet[(group >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out[3] = '=';
  }
  return text;
}

std::vector<std::uint8_t> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) Bad();
  if (text.empty()) return {};
  // Padding only in the last quad, only in its last two places, and nothing but padding after it.
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 - padding);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const last = in + text.size() - 4;
  std::uint8_t* out = bytes.data();
  for (; in < last; in += 4, out += 3) {
    const std::uint32_t group = Quad(in);
    if (group & kInvalid) Bad();  // also '=' before the last quad
    out[0] = static_cast<std::uint8_t>(group >> 16);
    out[1] = static_cast<std::uint8_t>(group >> 8);
    out[2] = static_cast<std::uint8_t>(group);
  }
  // The last quad, with its padding read as zero bits.
  const unsigned char quad[4] = {in[0], in[1], padding == 2 ? static_cast<unsigned char>('A') : in[2],
                                 padding >= 1 ? static_cast<unsigned char>('A') : in[3]};
  const std::uint32_t group = Quad(quad);
  if (group & kInvalid) Bad();
  // Bits that padding leaves over must be zero, so every byte sequence has exactly one encoding.
  if (padding == 1 && (group & 0xFF) != 0) Bad();
  if (padding == 2 && (group & 0xFFFF) != 0) Bad();
  out[0] = static_cast<std::uint8_t>(group >> 16);
  if (padding < 2) out[1] = static_cast<std::uint8_t>(group >> 8);
  if (padding < 1) out[2] = static_cast<std::uint8_t>(group);
  return bytes;
}

}  // namespace Velarn::Core
