#include "core/base/ids.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "core/base/errors.h"

namespace Velarn::Core {

namespace {

// The high half of a byte comes first: 0xA7 becomes "a7" or "A7", depending on `digits`.
std::string Hex(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string text(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return text;
}

constexpr const char* kLowerHex = "0123456789abcdef";
constexpr const char* kUpperHex = "0123456789ABCDEF";

// Long file work that its owner abandoned may still be hashing on a thread of its own when the
// process ends; OpenSSL's own clean-up at exit would free its tables from under that thread. So it
// is told, before anything else uses it, to leave them to the end of the process.
[[maybe_unused]] const bool kKeptToTheEnd =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

std::string NewGuid() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw CryptographicError("The system's random generator failed.");
  }
  // Only the high four bits are replaced, so 0x5C becomes 0x4C.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Only the top two bits are replaced, so 0xE3 becomes 0xA3.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Hex(bytes, kLowerHex);
}

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // The member already owns the context here, so a throw still frees it.
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    throw CryptographicError("SHA-256 is not available.");
  }
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

void Sha256::Update(std::span<const std::uint8_t> data) {
  if (!data.empty() && EVP_DigestUpdate(context_->ctx, data.data(), data.size()) != 1) {
    throw CryptographicError("SHA-256 failed.");
  }
}

std::string Sha256::FinishHex() {
  // Sized for OpenSSL's largest digest; SHA-256 sets `length` to 32, and only those bytes are
  // written out.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1) {
    throw CryptographicError("SHA-256 failed.");
  }
  return Hex(std::span(digest.data(), length), kUpperHex);
}

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  Sha256 hash;
  hash.Update(data);
  return hash.FinishHex();
}

std::string Sha256Hex(std::string_view data) {
  return Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

bool IsHex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace Velarn::Core
