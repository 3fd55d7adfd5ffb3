// Identifiers and digests that the core makes: GUIDs and SHA-256 digests in their text forms.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace Velarn::Core {

// A new random GUID written as 32 lower-case hexadecimal digits without separators.
std::string NewGuid();

// The SHA-256 digest of `data` as 64 upper-case hexadecimal digits.
std::string Sha256Hex(std::span<const std::uint8_t> data);
std::string Sha256Hex(std::string_view data);

// True when `text` is exactly `digits` hexadecimal digits (either case).
bool IsHex(std::string_view text, std::size_t digits);

// An incremental SHA-256 digest, for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const std::uint8_t> data);
  // The digest as 64 upper-case hexadecimal digits; the object cannot be updated afterwards.
  std::string FinishHex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace Velarn::Core
