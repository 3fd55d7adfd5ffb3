// The WebSocket seam under the transport: the few operations the protocol needs of a WebSocket client.
// The real client is Boost.Beast over TCP or TLS; tests may put a scripted socket here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/base/async.h"

namespace Velarn::Core {

enum class WebSocketMessageType { kText, kBinary, kClose };

struct FragmentResult {
  std::size_t count = 0;
  WebSocketMessageType type = WebSocketMessageType::kText;
  bool end_of_message = false;
};

// Threading: every operation runs on the socket's executor; at most one receive and one send at a time.
class IWebSocket {
 public:
  virtual ~IWebSocket() = default;

  // Receives the next fragment of a message into `buffer`. A close from the peer yields type kClose.
  // Failures raise WebSocketError; a cancelled token aborts the socket and raises the cancellation error.
  virtual Task<FragmentResult> ReceiveFragment(std::span<std::uint8_t> buffer, CancellationToken token) = 0;
  // Sends `bytes` as one complete message. A cancelled token aborts the socket.
  virtual Task<void> SendMessage(std::span<const std::uint8_t> bytes, WebSocketMessageType type,
                                 CancellationToken token) = 0;
  // Sends a close frame with `code` and does not wait for the answer.
  virtual Task<void> Close(std::uint16_t code, CancellationToken token) = 0;
  // The same with a short description in the close frame (at most 123 bytes). Sockets without a
  // description of their own send the code alone.
  virtual Task<void> CloseWithDescription(std::uint16_t code, std::string /*description*/, CancellationToken token) {
    co_await Close(code, std::move(token));
  }
  [[nodiscard]] virtual bool IsOpen() const = 0;
  // Ends the connection at once, without a close handshake. Idempotent.
  virtual void Abort() = 0;
  [[nodiscard]] virtual Executor GetExecutor() const = 0;
};

struct WebSocketOptions {
  // Extra PEM certificates to trust besides the system's (tests trust their own throw-away CA this way).
  // Verification of the peer and its host name is always on.
  std::optional<std::string> extra_ca_file;
  // Keep-alive: a ping after `keep_alive_interval` without traffic; no answer within `keep_alive_timeout`
  // ends the connection. Zero turns pings off.
  std::chrono::milliseconds keep_alive_interval{0};
  std::chrono::milliseconds keep_alive_timeout{0};
  // Largest message the client library accepts; the protocol enforces its own limits above it.
  std::size_t read_message_max = 8 * 1024 * 1024 + 1024;
};

// Opens a WebSocket to `uri` (ws or wss). TLS verifies the peer's certificate chain and host name and sends
// SNI. Raises WebSocketError when the connection or handshake fails, the cancellation error when `token`
// is cancelled first.
Task<std::shared_ptr<IWebSocket>> ConnectWebSocket(std::string_view uri, const WebSocketOptions& options,
                                                   CancellationToken token);

}  // namespace Velarn::Core
