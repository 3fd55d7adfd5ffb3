// A relay address that fails in one of the common ways, on loopback: nobody listens, the connection
// is reset or closed once the request arrived, a listener never answers or answers with something
// that is not HTTP, the certificate is one no client trusts, or the name cannot be found. Tests
// point a client at it and look at what the failure says.
//
// Threading: the listener runs on a thread of its own; construct and destroy on the test's thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Velarn::Testing {

enum class RelayFailure {
  kRefused,      // a closed port
  kReset,        // the connection is reset once the client's request arrived
  kEndOfStream,  // the connection is closed (no reply) once the client's request arrived
  kUntrusted,    // TLS with a certificate from an authority nobody trusts
  kUnknownName,  // a name under .invalid, which never resolves
  kSilent,       // a listener that accepts and never answers
  kNotHttp,      // the answer to the client's request is not HTTP
};

// A common failure with the sentence it gives wherever it reaches a person, and whether it is a
// time-out (the client's time limit passes) rather than the client's own error.
struct CommonFailure {
  RelayFailure failure;
  std::string_view sentence;
  bool timed_out = false;
};
// Every kind of RelayFailure, with the sentence of each.
const std::vector<CommonFailure>& CommonFailures();

// Whether `text` is `sentence` itself, or the sentence with some detail in parentheses before its
// full stop ("The relay cannot be reached (Connection refused).").
bool TellsOf(std::string_view text, std::string_view sentence);

class FailingRelay {
 public:
  explicit FailingRelay(RelayFailure failure);
  FailingRelay(const FailingRelay&) = delete;
  FailingRelay& operator=(const FailingRelay&) = delete;
  ~FailingRelay();

  // The address a user would type (http or https, the root path).
  [[nodiscard]] std::string Address() const;
  // The relay's WebSocket address for it.
  [[nodiscard]] std::string WebSocketAddress() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Velarn::Testing
