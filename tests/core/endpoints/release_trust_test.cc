/*
 * Tests two checks on a release package: PackageHash, which takes a package's digest from a signed
 * JSON manifest, and VerifyPackage, a coroutine that hashes a file and compares the result with an
 * expected digest. TestKey makes keys and signatures at run time, and the PackageHashTest fixture
 * signs one good manifest that its tests then vary. The failure cases also pin an order inside
 * PackageHash: input limits before the key, the key before the signature, and the signature before
 * the manifest's content. VerifyPackageTest works on real files in a temporary directory and runs
 * the coroutine on its own io_context.
 */
#include "core/endpoints/release_trust.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "core/base/ids.h"
#include "web_test_support.h"

namespace Velarn::Core {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A throw-away signing key made at test time; nothing private is kept in the repository.
class TestKey {
 public:
  // EVP_RSA_gen reports failure with a null pointer, which becomes an exception here so that no
  // test goes on without a key.
  explicit TestKey(unsigned bits) : key_(EVP_RSA_gen(bits), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("RSA key generation failed");
  }
  // A sound key of the wrong algorithm: its PEM is well formed, so a refusal has to come from the
  // key type.
  static TestKey Ec() { return TestKey(EVP_EC_gen("P-256")); }

  // The public key in PEM form: SubjectPublicKeyInfo, or the PKCS#1 "RSA PUBLIC KEY" form.
  [[nodiscard]] std::string PublicPem(bool pkcs1 = false) const {
    // The EVP_PKEY_PUBLIC_KEY selection keeps the private part out of the output. For an RSA key,
    // "type-specific" is the encoder's name for the PKCS#1 structure.
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key_.get(), EVP_PKEY_PUBLIC_KEY, "PEM",
                                      pkcs1 ? "type-specific" : "SubjectPublicKeyInfo", nullptr),
        OSSL_ENCODER_CTX_free);
    // A null `data` makes the encoder allocate the buffer and hand it over, hence the OPENSSL_free
    // once the text is copied.
    unsigned char* data = nullptr;
    std::size_t length = 0;
    if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &data, &length) != 1) {
      throw std::runtime_error("PEM export failed");
    }
    std::string pem(reinterpret_cast<const char*>(data), length);
    OPENSSL_free(data);
    return pem;
  }

  // Signs `message` with SHA-256: PSS with the given salt length (in bytes, or an OpenSSL special
  // value), or PKCS#1 v1.5 when `pss` is false.
  [[nodiscard]] Bytes Sign(const Bytes& message, bool pss = true,
                           int salt = RSA_PSS_SALTLEN_DIGEST) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    // Set by the init call and owned by `context`, so it must not be freed separately.
    EVP_PKEY_CTX* parameters = nullptr;
    bool ok = EVP_DigestSignInit_ex(context.get(), &parameters, "SHA256", nullptr, nullptr,
                                    key_.get(), nullptr) == 1;
    // The padding mode goes first because OpenSSL takes a PSS salt length only in PSS mode. With
    // `pss` false nothing is set, and RSA signing keeps its PKCS#1 v1.5 default.
    if (pss) {
      ok = ok && EVP_PKEY_CTX_set_rsa_padding(parameters, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(parameters, salt) == 1;
    }
    // The first EVP_DigestSign call has no buffer and only reports the room needed, 256 bytes for
    // a 2048-bit key; the second signs and stores the length actually used. After any failure `ok`
    // skips the remaining calls.
    std::size_t length = 0;
    ok = ok && EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) == 1;
    Bytes signature(length);
    ok = ok && EVP_DigestSign(context.get(), signature.data(), &length, message.data(),
                              message.size()) == 1;
    if (!ok) throw std::runtime_error("signing failed");
    signature.resize(length);
    return signature;
  }

 private:
  // Takes ownership of `key`.
  explicit TestKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Keys are slow to make under the sanitizers: one of each per test program.
const TestKey& ReleaseKey() {
  static const TestKey key(2048);
  return key;
}
// As large as ReleaseKey, so its signatures have the right length and can fail only because the
// key differs.
const TestKey& OtherKey() {
  static const TestKey key(2048);
  return key;
}

constexpr std::string_view kVersion = "1.4.2";
// Both package names contain the text of kVersion and have to change together with it.
const std::string kTarball = "velarn-1.4.2-x86_64.tar.gz";
const std::string kDebian = "velarn_1.4.2_amd64.deb";
// 64 hex digits, the first half with lower-case letters and the second with upper-case ones, so a
// result whose letter case was normalised would not compare equal.
const std::string kDigest = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// Passes the key explicitly, which keeps the results independent of any key built into the
// program.
std::string Hash(std::string_view version, std::optional<std::string_view> name,
                 const Bytes& manifest, const Bytes& signature, std::string_view key) {
  return ReleaseTrust::PackageHash(version, name, manifest, signature, key);
}

// Fails the test unless `call` raises E with `text`.
template <typename E, typename F>
void ExpectFailure(F&& call, std::string_view text) {
  // Raised rethrows an error of another type and throws when nothing was raised, so the text is
  // compared only for an E. Types derived from E are accepted too.
  const auto error = Raised<E>(std::forward<F>(call));
  EXPECT_EQ(error.what(), std::string(text));
}

TEST(ReleaseTrustTest, ValidVersionIsThreeDecimalFieldsOfAtMost25Characters) {
  // Leading zeros are allowed and count towards the length. 2147483647 is the largest signed
  // 32-bit value, so the same field one higher is refused. Signs, spaces and empty fields are
  // refused as well.
  const std::pair<std::string, bool> cases[] = {
      {"1.2.3", true},
      {"01.2.3", true},
      {"0.0.0", true},
      {"2147483647.2147483647.0", true},
      {"0000000000001.0000000002.3", false},  // 26 characters
      {"000000000001.0000000002.3", true},    // 25 characters
      {"2147483648.0.0", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.2.3.", false},
      {"1..3", false},
      {".1.2", false},
      {"", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"+1.2.3", false},
      {"-1.2.3", false},
      {"1.2.x", false},
      {"1,2,3", false},
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(ReleaseTrust::ValidVersion(text), valid) << text;
}

class PackageHashTest : public ::testing::Test {
 protected:
  const std::string key = ReleaseKey().PublicPem();
  // Lists both packages. The Debian entry is the SHA-256 of empty input, in upper case.
  const Bytes manifest =
      ToBytes(R"({")" + kTarball + R"(":")" + kDigest + R"(",")" + kDebian +
              R"(":"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"})");
  // Must stay declared after `manifest`: members are initialised in declaration order, and this
  // one signs the finished bytes.
  const Bytes signature = ReleaseKey().Sign(manifest);
};

TEST_F(PackageHashTest, ASignedManifestGivesThePackagesDigestAsWritten) {
  EXPECT_EQ(Hash(kVersion, kTarball, manifest, signature, key), kDigest);
  EXPECT_EQ(Hash(kVersion, kDebian, manifest, signature, key),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  // The PKCS#1 form of the same public key serves as well.
  EXPECT_EQ(Hash(kVersion, kTarball, manifest, signature, ReleaseKey().PublicPem(true)), kDigest);
}

TEST_F(PackageHashTest, InputOutsideItsLimitsIsRefusedFirst) {
  // Sizes are one past their limits: 101 characters for the name and 65537 bytes for the manifest.
  // The neighbouring values, 100 and 65536, get past this check in later tests.
  const std::string text(ReleaseTrust::kInvalidInputText);
  ExpectFailure<InvalidDataError>([&] { Hash("1.4", kTarball, manifest, signature, key); }, text);
  ExpectFailure<InvalidDataError>([&] { Hash("1.4.2 ", kTarball, manifest, signature, key); },
                                  text);
  ExpectFailure<InvalidDataError>([&] { Hash(kVersion, std::nullopt, manifest, signature, key); },
                                  text);
  ExpectFailure<InvalidDataError>(
      [&] { Hash(kVersion, std::string(101, 'n'), manifest, signature, key); }, text);
  ExpectFailure<InvalidDataError>(
      [&] { Hash(kVersion, kTarball, Bytes(65537, ' '), signature, key); }, text);
  ExpectFailure<InvalidDataError>([&] { Hash(kVersion, kTarball, manifest, Bytes(1025), key); },
                                  text);
  // Input checks come before the key: even a build without a key reports them.
  ExpectFailure<InvalidDataError>([&] { Hash(kVersion, std::nullopt, manifest, signature, ""); },
                                  text);
}

TEST_F(PackageHashTest, OnlyTheTwoPackageNamesOfTheVersionAreAccepted) {
  const std::string text(ReleaseTrust::kNameRefusedText);
  // The manifest, signature and key are good, so only the name can be at fault. The empty name and
  // the one of 100 characters are within the input limits and get the name error, unlike a missing
  // name, which counts as invalid input.
  for (const std::string& name : std::vector<std::string>{
           "Velarn-1.4.2-x86_64.tar.gz", "velarn-1.4.2-x86_64.TAR.GZ", "velarn-1.4.3-x86_64.tar.gz",
           "velarn-01.4.2-x86_64.tar.gz", "velarn-1.4.2_amd64.deb", "velarn_1.4.2-x86_64.tar.gz",
           "../velarn-1.4.2-x86_64.tar.gz", "", std::string(100, 'n')}) {
    ExpectFailure<InvalidDataError>([&] { Hash(kVersion, name, manifest, signature, key); }, text);
  }
  // The version as written is part of the name.
  const auto padded = ToBytes(R"({"velarn-01.4.2-x86_64.tar.gz":")" + kDigest + R"("})");
  // "01.4.2" is itself a valid version, but it asks for a package name with the same leading zero,
  // so it needs a manifest of its own, signed afresh.
  EXPECT_EQ(Hash("01.4.2", "velarn-01.4.2-x86_64.tar.gz", padded, ReleaseKey().Sign(padded), key),
            kDigest);
}

TEST_F(PackageHashTest, OnlyAPssSignatureWithADigestLongSaltByTheReleaseKeyVerifies) {
  const std::string text(ReleaseTrust::kSignatureInvalidText);
  // SHA-256 calls for a salt of 32 bytes. The cases lie below and just above it, and the longest
  // salt for a 2048-bit key is 256 - 32 - 2 = 222 bytes. These signatures are genuine ones by the
  // release key, so a verifier that detected the salt length by itself would let them through.
  const std::pair<std::string, Bytes> bad[] = {
      {"salt of 20 bytes", ReleaseKey().Sign(manifest, true, 20)},
      {"salt of 33 bytes", ReleaseKey().Sign(manifest, true, 33)},
      {"no salt", ReleaseKey().Sign(manifest, true, 0)},
      {"longest salt", ReleaseKey().Sign(manifest, true, RSA_PSS_SALTLEN_MAX)},
      {"PKCS#1 v1.5", ReleaseKey().Sign(manifest, false)},
      {"another key", OtherKey().Sign(manifest)},
      {"empty", Bytes{}},
      {"truncated", Bytes(signature.begin(), signature.end() - 1)},
  };
  for (const auto& [name, bad_signature] : bad) {
    SCOPED_TRACE(name);
    ExpectFailure<CryptographicError>(
        [&] { Hash(kVersion, kTarball, manifest, bad_signature, key); }, text);
  }
  auto tampered = manifest;
  // Flips one bit and keeps the size, so the input limits still hold and the signature is what
  // fails.
  tampered[tampered.size() / 2] ^= 1;
  ExpectFailure<CryptographicError>([&] { Hash(kVersion, kTarball, tampered, signature, key); },
                                    text);
  // Nothing of the manifest is read before the signature: an unsigned non-JSON manifest is a
  // signature failure.
  ExpectFailure<CryptographicError>(
      [&] { Hash(kVersion, kTarball, ToBytes("{oops"), signature, key); }, text);
}

TEST_F(PackageHashTest, KeysThatAreMissingSmallOrNotRsaAreRefused) {
  ExpectFailure<CryptographicError>([&] { Hash(kVersion, kTarball, manifest, signature, ""); },
                                    ReleaseTrust::kNoKeyText);
  // The small key signs the manifest itself, so the signature matches and the key's size is the
  // only reason to refuse.
  const TestKey small(1024);
  const auto small_signature = small.Sign(manifest);
  const std::string bad_key(ReleaseTrust::kBadKeyText);
  ExpectFailure<CryptographicError>(
      [&] { Hash(kVersion, kTarball, manifest, small_signature, small.PublicPem()); }, bad_key);
  ExpectFailure<CryptographicError>(
      [&] { Hash(kVersion, kTarball, manifest, signature, TestKey::Ec().PublicPem()); }, bad_key);
  ExpectFailure<CryptographicError>(
      [&] { Hash(kVersion, kTarball, manifest, signature, "not a key"); }, bad_key);
  auto broken = key;
  // The swap always changes the character. The damaged text may fail to parse or may give a
  // different key that does not match the signature, so only the error type is checked, not its
  // text.
  broken[broken.size() / 2] = broken[broken.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_THROW(Hash(kVersion, kTarball, manifest, signature, broken), CryptographicError);
}

TEST_F(PackageHashTest, ThisBuildsOwnKeyIsUsedWithoutAnExplicitOne) {
  // With a built-in key the call would not end in the missing-key error, so the test applies only
  // to builds without one.
  if (!ReleaseTrust::BuiltInKey().empty()) GTEST_SKIP() << "this build has a release key";
  const auto error = Raised<CryptographicError>(
      [&] { (void)ReleaseTrust::PackageHash(kVersion, kTarball, manifest, signature); });
  EXPECT_EQ(error.what(), std::string(ReleaseTrust::kNoKeyText));
}

TEST_F(PackageHashTest, TheSignedManifestMustListAWellFormedDigest) {
  // `text` is the exact message expected; empty means that only the kind is checked.
  struct Case {
    std::string manifest;
    ErrorKind kind;
    std::string text;
  };
  const std::string not_listed(ReleaseTrust::kNotInManifestText);
  const std::string bad_digest(ReleaseTrust::kInvalidDigestText);
  // Three groups. A missing name, a name in other letter case, a value that is not a string, or a
  // root that is not an object all count as not listed. Strings that are not exactly 64 hex digits
  // are bad digests: 63 or 65 digits, or 64 characters with a 'g' or a leading space among them.
  // Broken JSON, including an empty manifest, is a parse error.
  const Case cases[] = {
      {R"({"other.tar.gz":")" + kDigest + R"("})", ErrorKind::kInvalidData, not_listed},
      {R"({"VELARN-1.4.2-X86_64.TAR.GZ":")" + kDigest + R"("})", ErrorKind::kInvalidData,
       not_listed},
      {R"({")" + kTarball + R"(":5})", ErrorKind::kInvalidData, not_listed},
      {R"({")" + kTarball + R"(":null})", ErrorKind::kInvalidData, not_listed},
      {R"({")" + kTarball + R"(":[")" + kDigest + R"("]})", ErrorKind::kInvalidData, not_listed},
      {R"([")" + kTarball + R"("])", ErrorKind::kInvalidData, not_listed},
      {"null", ErrorKind::kInvalidData, not_listed},
      {R"({")" + kTarball + R"(":")" + kDigest.substr(1) + R"("})", ErrorKind::kInvalidData,
       bad_digest},
      {R"({")" + kTarball + R"(":")" + kDigest + R"(0"})", ErrorKind::kInvalidData, bad_digest},
      {R"({")" + kTarball + R"(":")" + std::string(63, 'a') + R"(g"})", ErrorKind::kInvalidData,
       bad_digest},
      {R"({")" + kTarball + R"(":" )" + kDigest.substr(1) + R"("})", ErrorKind::kInvalidData,
       bad_digest},
      {R"({")" + kTarball + R"(":"")", ErrorKind::kJson, ""},
      {R"({")" + kTarball + R"(":")" + kDigest + R"(",})", ErrorKind::kJson, ""},
      {"", ErrorKind::kJson, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    const auto bytes = ToBytes(c.manifest);
    // Each manifest is signed as it stands; otherwise the signature check would fail before the
    // content was looked at.
    const auto error =
        Raised<Error>([&] { Hash(kVersion, kTarball, bytes, ReleaseKey().Sign(bytes), key); });
    EXPECT_EQ(error.Kind(), c.kind) << error.what();
    if (!c.text.empty()) {
      EXPECT_EQ(error.what(), c.text);
    }
  }
}

TEST_F(PackageHashTest, ManifestsUpTo65536BytesPassTheSizeCheck) {
  std::string text = R"({")" + kTarball + R"(":")" + kDigest + R"(","padding":")";
  // Leaves room for the two closing characters. The text so far has 108 characters, so 65426 are
  // added, and 108 + 65426 + 2 = 65536. The extra "padding" entry must not disturb the lookup.
  text.append(65536 - text.size() - 2, 'p');
  text += "\"}";
  const auto large = ToBytes(text);
  ASSERT_EQ(large.size(), 65536u);
  EXPECT_EQ(Hash(kVersion, kTarball, large, ReleaseKey().Sign(large), key), kDigest);
}

class VerifyPackageTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    const auto path = dir.Path() + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before the path is used.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Blocks until the coroutine has ended and passes its error on to the caller.
  void Verify(const std::string& path, std::optional<std::string> expected,
              CancellationToken token = CancellationToken::None()) {
    RunToEnd(io, ReleaseTrust::VerifyPackage(path, std::move(expected), std::move(token)));
  }

  asio::io_context io;
  Testing::TempDir dir;
};

TEST_F(VerifyPackageTest, TheFilesDigestMustMatchIgnoringLetterCase) {
  std::string content;
  // 7 shares no factor with 256, so the content runs through all byte values, zero and newline
  // included, before it repeats.
  for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);  // several read pieces
  const auto path = Write("package", content);
  const auto digest = Sha256Hex(content);
  std::string lower = digest;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  Verify(path, digest);
  Verify(path, lower);

  const std::string text(ReleaseTrust::kDigestMismatchText);
  std::string other = digest;
  // Always gives a different digit, so `other` is a well-formed digest that does not match.
  other[0] = other[0] == '0' ? '1' : '0';
  // A digest that is too short, too long, missing or empty gives the same mismatch error as a
  // wrong one.
  for (const std::optional<std::string>& expected :
       {std::optional<std::string>(other), std::optional<std::string>(digest.substr(1)),
        std::optional<std::string>(digest + "0"), std::optional<std::string>(),
        std::optional<std::string>("")}) {
    ExpectFailure<CryptographicError>([&] { Verify(path, expected); }, text);
  }
  // The empty file has a digest too.
  Verify(Write("empty", ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(VerifyPackageTest, AFileThatCannotBeReadIsAnIoError) {
  // The expected digest is well formed, so the error has to come from the path: first a missing
  // file, then a directory.
  EXPECT_THROW(Verify(dir.Path() + "/missing", std::string(64, '0')), IoError);
  EXPECT_THROW(Verify(dir.Path(), std::string(64, '0')), IoError);
}

TEST_F(VerifyPackageTest, OnlyARegularFileThatNobodyElseCanChangeIsRead) {
  const auto content = std::string("package bytes");
  const auto digest = Sha256Hex(content);
  const auto path = dir.Path() + "/package";
  // `make` puts one kind of file at `path`, and `refused` is the exact error text expected.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string_view refused;  // empty: the file is checked
  };
  // The content matches `digest` wherever there is a regular file, so a refusal depends on the
  // kind of file, its mode or its owner. chmod sets the exact mode whatever the umask: 0664 adds
  // group write to 0644, and 0646 adds write for others. The link is refused although its target
  // would pass.
  std::vector<Case> cases{
      {"readable by everyone", [&] { ::chmod(Write("package", content).c_str(), 0644); }, {}},
      {"writable by the group", [&] { ::chmod(Write("package", content).c_str(), 0664); },
       ReleaseTrust::kPackageOpenToOthersText},
      {"writable by others", [&] { ::chmod(Write("package", content).c_str(), 0646); },
       ReleaseTrust::kPackageOpenToOthersText},
      {"a FIFO (would block the check for good)", [&] { ::mkfifo(path.c_str(), 0600); },
       ReleaseTrust::kPackageNotRegularText},
      {"a link to a good package",
       [&] { std::filesystem::create_symlink(Write("real", content), path); },
       ReleaseTrust::kPackageNotRegularText},
  };
  // Giving a file to another user normally takes root, so this case is left out of ordinary runs.
  if (::geteuid() == 0) {
    cases.push_back({"another user's file",
                     [&] { (void)::chown(Write("package", content).c_str(), 65534, 65534); },
                     ReleaseTrust::kPackageOtherOwnerText});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // mkfifo and create_symlink fail on an existing path, and a rewritten file would keep its old
    // mode or owner. Removing a path that does not exist is no error, which covers the first
    // round.
    std::filesystem::remove(path);
    c.make();
    if (c.refused.empty()) {
      EXPECT_NO_THROW(Verify(path, digest));
    } else {
      ExpectFailure<IoError>([&] { Verify(path, digest); }, c.refused);
    }
  }
}

TEST_F(VerifyPackageTest, CancellationWhileHashingEndsTheCheck) {
  const auto path = Write("large", std::string(4 * 1024 * 1024, 'x'));
  CancellationSource cancel;
  // Nothing runs until io.run(), so the check is queued ahead of the cancellation posted below.
  auto check =
      asio::co_spawn(io,
                     ReleaseTrust::VerifyPackage(path, Sha256Hex(std::string(4 * 1024 * 1024, 'x')),
                                                 cancel.Token()),
                     asio::use_future);
  // Runs once the check has read its first piece and yielded.
  asio::post(io, [&cancel] { cancel.Cancel(); });
  io.run();
  // run() leaves the context stopped once it is out of work; without a restart the Verify call
  // below could not run on it.
  io.restart();
  EXPECT_THROW(check.get(), OperationCanceledError);

  CancellationSource already;
  already.Cancel();
  // The digest does not match the file either, so this also shows that a token cancelled
  // beforehand ends the check before a mismatch is reported.
  EXPECT_THROW(Verify(path, std::string(64, '0'), already.Token()), OperationCanceledError);
}

}  // namespace
}  // namespace Velarn::Core
