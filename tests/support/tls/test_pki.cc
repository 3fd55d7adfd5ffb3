/*
 * Builds a self-signed CA and a server certificate issued by it, each on its own new P-256 key,
 * and writes them as PEM files. Both certificates take the same path: fields, then extensions,
 * then the signature, which must come last because it covers the rest. The CA's private key stays
 * in memory and is gone when MakeTestPki returns, so that CA can issue nothing more. A failed
 * check throws std::runtime_error, and the smart pointers then free the keys and certificates.
 */
#include "support/tls/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

namespace Velarn::Testing {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. For the CA, `cert` and `issuer` are the same object. X509_add_ext stores a copy, so
// the extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// Returns the certificate unsigned. A null `issuer` makes it self-issued, with its own subject as
// issuer name. Serials must differ under one CA, hence 1 and 2.
Cert NewCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
  Cert cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void WritePem(const std::string& path, const std::function<bool(FILE*)>& write, mode_t mode = 0644) {
  FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "open");
  ::chmod(path.c_str(), mode);
  // The result is held until the file is closed, so a failed write does not leak the handle when
  // Check throws.
  const bool ok = write(file);
  std::fclose(file);
  Check(ok, "write");
}

}  // namespace

TestPki MakeTestPki(const std::string& directory, const std::vector<std::string>& names) {
  auto ca_key = NewKey();
  auto ca = NewCert(ca_key.get(), "Velarn Test CA", nullptr, 1);
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  Check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  auto key = NewKey();
  auto cert = NewCert(key.get(), names.empty() ? "localhost" : names.front(), ca.get(), 2);
  std::string alt;
  for (const auto& n : names) {
    unsigned char buf[16];
    const bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    alt += (alt.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  AddExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  if (!alt.empty()) AddExtension(cert.get(), ca.get(), NID_subject_alt_name, alt);
  Check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "certificate signature");

  TestPki pki{directory + "/ca.pem", directory + "/server.pem", directory + "/server.key"};
  WritePem(pki.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  // The server certificate must come first, as TLS servers read a chain file from leaf to issuer.
  WritePem(pki.certificate_file,
           [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1 && PEM_write_X509(f, ca.get()) == 1; });
  WritePem(pki.key_file,
           [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; },
           0600);
  return pki;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "velarn-test-XXXXXX").string();
  Check(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing from the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace Velarn::Testing
