// The error kinds of the core. Every failure that crosses a public operation is one of these; its message is
// the text that a long-running loop turns into its Status or Error.
#pragma once

#include <stdexcept>
#include <string>

namespace Velarn::Core {

enum class ErrorKind {
  kInvalidArgument,   // input outside its limits
  kInvalidOperation,  // a call in the wrong state, a refused sign-in, a missing permission
  kInvalidData,       // a peer or server broke the format or a limit
  kNotSupported,      // the platform cannot do it
  kIo,                // file-system and other I/O failures
  kWebSocket,         // the WebSocket client's own errors, invalid state among them
  kHttpRequest,       // no connection, name resolution or TLS failure of a web request
  kHttpStatus,        // any other non-success reply of a relay web endpoint
  kJson,              // text that is not the expected JSON
  kCancelled,         // an operation cancelled or over its time limit
  kCryptographic,     // a signature or digest that does not match
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  [[nodiscard]] ErrorKind Kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

#define VELARN_ERROR_KIND(Name, KindValue)                                           \
  class Name : public Error {                                                        \
   public:                                                                           \
    explicit Name(const std::string& message) : Error(ErrorKind::KindValue, message) {} \
  }

VELARN_ERROR_KIND(InvalidArgumentError, kInvalidArgument);
VELARN_ERROR_KIND(InvalidOperationError, kInvalidOperation);
VELARN_ERROR_KIND(InvalidDataError, kInvalidData);
VELARN_ERROR_KIND(NotSupportedError, kNotSupported);
VELARN_ERROR_KIND(IoError, kIo);
VELARN_ERROR_KIND(HttpRequestError, kHttpRequest);
VELARN_ERROR_KIND(JsonError, kJson);
VELARN_ERROR_KIND(CryptographicError, kCryptographic);

#undef VELARN_ERROR_KIND

class WebSocketError : public Error {
 public:
  // invalid_state: a send or receive on a socket that is not open.
  explicit WebSocketError(const std::string& message, bool invalid_state = false)
      : Error(ErrorKind::kWebSocket, message), invalid_state_(invalid_state) {}
  [[nodiscard]] bool InvalidState() const noexcept { return invalid_state_; }

 private:
  bool invalid_state_;
};

class HttpStatusError : public Error {
 public:
  HttpStatusError(int status, const std::string& message)
      : Error(ErrorKind::kHttpStatus, message), status_(status) {}
  [[nodiscard]] int Status() const noexcept { return status_; }

 private:
  int status_;
};

// Cancellation by a token, and the time-out flavour of it (a time limit passed).
class OperationCanceledError : public Error {
 public:
  explicit OperationCanceledError(const std::string& message = "The operation was cancelled.")
      : Error(ErrorKind::kCancelled, message) {}
};

class TimeoutError : public OperationCanceledError {
 public:
  explicit TimeoutError(const std::string& message = "The operation timed out.")
      : OperationCanceledError(message) {}
};

}  // namespace Velarn::Core
