// The rules that decide whether a release may be trusted: the syntax of a release version, the
// digest of a package file taken from a manifest signed with the release key (RSASSA-PSS), and the
// check of a downloaded package against that digest. For an updater built on the core; share
// nothing, any thread.
//
// The release key is a build setting (a PEM file named when the build is configured). A build
// without one refuses every package manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/async.h"

namespace Velarn::Core {

class ReleaseTrust {
 public:
  // A release ships as one of two files: kPackagePrefix + version + kPackageSuffix, or the second
  // pair.
  static constexpr std::string_view kPackagePrefix = "velarn-";
  static constexpr std::string_view kPackageSuffix = "-x86_64.tar.gz";
  static constexpr std::string_view kSecondPackagePrefix = "velarn_";
  static constexpr std::string_view kSecondPackageSuffix = "_amd64.deb";
  // The hash of the signature scheme and of its mask generation (MGF1); the salt is as long as its
  // output.
  static constexpr std::string_view kHashName = "SHA256";

  static constexpr std::size_t kMaxVersionLength = 25;
  static constexpr std::size_t kMaxNameLength = 100;
  static constexpr std::size_t kMaxManifestBytes = 65536;
  static constexpr std::size_t kMaxSignatureBytes = 1024;
  static constexpr unsigned kMinKeyBits = 2048;

  static constexpr std::string_view kInvalidInputText =
      "The release version, package name, manifest or signature is outside its limits.";
  static constexpr std::string_view kNameRefusedText =
      "The package name does not belong to this release.";
  static constexpr std::string_view kSignatureInvalidText =
      "The package manifest's signature is not valid.";
  static constexpr std::string_view kNotInManifestText =
      "The package is not listed in the signed manifest.";
  static constexpr std::string_view kInvalidDigestText =
      "The package's digest in the manifest is not valid.";
  static constexpr std::string_view kDigestMismatchText =
      "The package file does not match its signed digest.";
  static constexpr std::string_view kPackageNotRegularText = "The package is not a regular file.";
  static constexpr std::string_view kPackageOtherOwnerText =
      "The package file belongs to another user.";
  static constexpr std::string_view kPackageOpenToOthersText =
      "The package file can be changed by other users.";
  static constexpr std::string_view kNoKeyText = "This build has no release verification key.";
  static constexpr std::string_view kBadKeyText =
      "The release verification key is not an RSA public key of at least 2048 bits.";

  ReleaseTrust() = delete;

  // True for at most 25 characters, only ASCII digits and dots, exactly three fields of the release
  // version syntax (leading zeros allowed).
  static bool ValidVersion(std::string_view text);

  // The digest text (64 hexadecimal digits, letter case kept) that the signed `manifest` gives the
  // package `name` of `version`. The signature is checked before anything of the manifest is read.
  static std::string PackageHash(std::string_view version, std::optional<std::string_view> name,
                                 std::span<const std::uint8_t> manifest,
                                 std::span<const std::uint8_t> signature);
  // The same against `key_pem` rather than this build's release key (tests sign with a throw-away
  // key).
  static std::string PackageHash(std::string_view version, std::optional<std::string_view> name,
                                 std::span<const std::uint8_t> manifest,
                                 std::span<const std::uint8_t> signature, std::string_view key_pem);

  // Completes when the SHA-256 digest of the file at `path` equals `expected` (letter case
  // ignored). The file is read as a stream, yielding between pieces, so `token` and other work on
  // the executor are served.
  static Task<void> VerifyPackage(std::string path, std::optional<std::string> expected,
                                  CancellationToken token);

  // This build's release key in PEM form; empty when the build has none.
  static std::string_view BuiltInKey();
};

}  // namespace Velarn::Core
