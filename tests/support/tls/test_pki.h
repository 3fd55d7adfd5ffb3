// Throw-away certificate authorities and server certificates, made at test time: nothing private is kept
// in the repository.
#pragma once

#include <string>
#include <vector>

namespace Velarn::Testing {

struct TestPki {
  std::string ca_file;           // the CA that signed the server certificate (PEM)
  std::string certificate_file;  // the server's certificate followed by the CA (PEM)
  std::string key_file;          // the server's private key (PEM, 0600)
};

// Makes a CA and a server certificate for `names` (DNS names, or IP addresses when they parse as one) in
// `directory`, which must exist.
TestPki MakeTestPki(const std::string& directory, const std::vector<std::string>& names = {"localhost", "127.0.0.1"});

// A private directory under the system's temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace Velarn::Testing
