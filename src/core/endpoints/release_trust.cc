/*
 * Decides whether a package file is the one a signed release manifest names, in two steps that the
 * caller joins. PackageHash checks the limits and the name, verifies the signature over the raw
 * manifest bytes and only then parses them for the package's digest. VerifyPackage streams the
 * file through SHA-256 and compares the result with the digest it is given. It knows nothing of
 * signatures, so that digest has to come from PackageHash. Both report a refusal by throwing.
 */
#include "core/endpoints/release_trust.h"

#include <fcntl.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>

#include "core/base/errors.h"
#include "core/base/files.h"
#include "core/base/ids.h"
#include "core/base/strict_json.h"
#include "core/base/text.h"
#include "core/endpoints/release_version.h"

namespace Velarn::Core {

namespace {

// These deleters tie OpenSSL's objects to unique_ptr, so the early returns and throws below
// release them.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* context) const { OSSL_DECODER_CTX_free(context); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// OpenSSL keeps a per-thread queue of errors; a refused key or signature must not leave it filled
// for the next caller on this thread.
struct ClearOpenSslErrors {
  ~ClearOpenSslErrors() { ERR_clear_error(); }
};

// An empty text has its own error because it stands for a build without a key, not for a damaged
// one.
Key ImportKey(std::string_view pem) {
  if (pem.empty()) throw CryptographicError(std::string(ReleaseTrust::kNoKeyText));
  // The decoder stores the key it makes through this pointer, so the pointer is declared first and
  // outlives the decoder.
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!decoder) throw CryptographicError(std::string(ReleaseTrust::kBadKeyText));
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  std::size_t length = pem.size();
  const bool decoded = OSSL_DECODER_from_data(decoder.get(), &data, &length) == 1;
  // Ownership is taken before the result is looked at, so a key that decoded but is refused below
  // is still freed.
  Key key(raw);
  // The decoder was told the key type but no size, so a 1024-bit RSA key decodes well and is
  // refused only here.
  if (!decoded || !key || !EVP_PKEY_is_a(key.get(), "RSA") ||
      EVP_PKEY_get_bits(key.get()) < static_cast<int>(ReleaseTrust::kMinKeyBits)) {
    throw CryptographicError(std::string(ReleaseTrust::kBadKeyText));
  }
  return key;
}

// RSASSA-PSS with the scheme's hash, MGF1 over the same hash, and a salt exactly as long as the
// hash output. OpenSSL's default on verification accepts any salt length, so the length is set
// explicitly.
bool VerifyPss(EVP_PKEY* key, std::span<const std::uint8_t> message,
               std::span<const std::uint8_t> signature) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  // A failed allocation counts as a signature that did not verify.
  if (!context) return false;
  EVP_PKEY_CTX* parameters = nullptr;  // owned by the digest context
  const std::string hash(ReleaseTrust::kHashName);
  // The padding is set before the salt length and the mask hash, which apply to PSS padding. The
  // chain stops at the first step that fails. OpenSSL may return negative values for errors, so
  // each result is compared with 1; a plain truth test would take those for success.
  return EVP_DigestVerifyInit_ex(context.get(), &parameters, hash.c_str(), nullptr, nullptr, key,
                                 nullptr) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(parameters, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(parameters, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md_name(parameters, hash.c_str(), nullptr) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// The characters are compared as unsigned char because std::toupper is undefined for negative
// values other than EOF.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::toupper(x) == std::toupper(y); });
}

[[noreturn]] void ThrowFileError(int error) {
  throw IoError("The package file cannot be read: " + std::generic_category().message(error) + ".");
}

// Returns only for kNone, so the caller may go on to read the file once this call is over.
void RefusePackage(Files::Refusal refusal) {
  switch (refusal) {
    case Files::Refusal::kNone:
      return;
    case Files::Refusal::kNotRegular:
      throw IoError(std::string(ReleaseTrust::kPackageNotRegularText));
    case Files::Refusal::kOtherOwner:
      throw IoError(std::string(ReleaseTrust::kPackageOtherOwnerText));
    case Files::Refusal::kReadableByOthers:
    case Files::Refusal::kWritableByOthers:
      throw IoError(std::string(ReleaseTrust::kPackageOpenToOthersText));
  }
}

}  // namespace

bool ReleaseTrust::ValidVersion(std::string_view text) {
  if (text.size() > kMaxVersionLength) return false;
  if (!std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return false;
  // An empty text meets the digit test above, having no character to fail it, and is refused here
  // because Parse takes no empty field.
  const auto version = ReleaseVersion::Parse(text);
  return version && version->FieldCount() == 3;
}

std::string ReleaseTrust::PackageHash(std::string_view version,
                                      std::optional<std::string_view> name,
                                      std::span<const std::uint8_t> manifest,
                                      std::span<const std::uint8_t> signature) {
  // Without a built-in key the empty text reaches ImportKey, which refuses it, but only after the
  // version and the name have passed.
  return PackageHash(version, name, manifest, signature, BuiltInKey());
}

std::string ReleaseTrust::PackageHash(std::string_view version,
                                      std::optional<std::string_view> name,
                                      std::span<const std::uint8_t> manifest,
                                      std::span<const std::uint8_t> signature,
                                      std::string_view key_pem) {
  // The limits come first, so they bound the work of the signature check and the parser.
  if (!ValidVersion(version) || !name || Utf16Length(*name) > kMaxNameLength ||
      manifest.size() > kMaxManifestBytes || signature.size() > kMaxSignatureBytes) {
    throw InvalidDataError(std::string(kInvalidInputText));
  }
  // The version goes in as written, not as parsed numbers: "1.2.3" allows
  // velarn-1.2.3-x86_64.tar.gz and velarn_1.2.3_amd64.deb, while "01.2.3" asks for other names.
  const std::string first =
      std::string(kPackagePrefix) + std::string(version) + std::string(kPackageSuffix);
  const std::string second =
      std::string(kSecondPackagePrefix) + std::string(version) + std::string(kSecondPackageSuffix);
  if (*name != first && *name != second) throw InvalidDataError(std::string(kNameRefusedText));

  {
    // Declared before the key so that it is destroyed after it; the error queue is thus cleared
    // last, also when a check throws.
    const ClearOpenSslErrors clear;
    const auto key = ImportKey(key_pem);
    if (!VerifyPss(key.get(), manifest, signature))
      throw CryptographicError(std::string(kSignatureInvalidText));
  }

  const auto document = ParseStrictJson(
      std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()));
  // The package name must be a direct member of a JSON object, with a string as its value. A
  // manifest of another shape gives the same error as a missing entry.
  const auto* object = document.if_object();
  const auto* member = object ? object->if_contains(*name) : nullptr;
  if (!member || !member->is_string()) throw InvalidDataError(std::string(kNotInManifestText));
  const std::string_view digest = member->get_string();
  // SHA-256 yields 32 bytes, hence 64 digits.
  if (!IsHex(digest, 64)) throw InvalidDataError(std::string(kInvalidDigestText));
  return std::string(digest);
}

Task<void> ReleaseTrust::VerifyPackage(std::string path, std::optional<std::string> expected,
                                       CancellationToken token) {
  token.ThrowIfCancellationRequested();
  // A package is read only when it is a regular file (a FIFO would block the executor for good) of this
  // user or root that nobody else could change meanwhile.
  const auto file = Files::OpenToRead(path);
  if (file.Get() < 0) {
    // ELOOP comes from symbolic links that the open did not follow to a file. RefusePackage throws
    // for it, so the general error below is for other causes.
    if (errno == ELOOP) RefusePackage(Files::Refusal::kNotRegular);
    ThrowFileError(errno);
  }
  // The open descriptor is judged, not the path, so the file that was checked is the file that
  // gets read even if the path is changed to name another.
  RefusePackage(Files::Check(file.Get(), {.root_may_own = true, .unchangeable_by_others = true}));
  auto executor = co_await boost::asio::this_coro::executor;
  Sha256 digest;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  for (;;) {
    // A read may return less than the buffer holds. A file of 150000 bytes takes at least three
    // reads, of 65536, 65536 and 18928 bytes, and one more that returns 0.
    const auto count = ::read(file.Get(), buffer.data(), buffer.size());
    if (count < 0) {
      // A signal interrupted the read before it took any data, so repeating it loses nothing.
      if (errno == EINTR) continue;
      ThrowFileError(errno);
    }
    if (count == 0) break;
    digest.Update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
    // Let the rest of the executor's work run between pieces; a cancelled token ends the check
    // here.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    token.ThrowIfCancellationRequested();
  }
  const auto actual = digest.FinishHex();
  // An absent digest fails just as a wrong one does. Letter case is ignored because PackageHash
  // passes on the manifest's own.
  if (!expected || expected->size() != actual.size() || !EqualsIgnoringCase(*expected, actual)) {
    throw CryptographicError(std::string(kDigestMismatchText));
  }
}

}  // namespace Velarn::Core
