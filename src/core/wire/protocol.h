// The WebSocket message transport that every relay conversation shares, and the rules an input message must
// pass. Receive reads one whole message within the size limits; Peer sends through a one-permit gate with a
// time limit per send.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/async.h"
#include "core/wire/message.h"
#include "core/wire/web_socket.h"

namespace Velarn::Core {

// One received message: exactly one of the two for a data message, neither when the peer sent a close.
struct Received {
  std::optional<Message> message;
  std::optional<std::vector<std::uint8_t>> frame;
};

class Protocol {
 public:
  static constexpr std::size_t kReceiveBufferBytes = 16384;
  static constexpr std::string_view kOversizeOrMixedText = "The relay sent a message that is too large or mixes text and binary data.";
  static constexpr std::string_view kBadMessageText = "The relay sent a message that is not a valid protocol message.";

  // Reads one whole message. Text over 131072 bytes, binary over 8388608 bytes or mixed fragments raise
  // InvalidDataError as soon as they are seen; text that is not a Message raises JsonError; a message
  // without a well-formed Kind raises InvalidDataError.
  static Task<Received> Receive(IWebSocket& socket, CancellationToken token);

  // True when `message` is a well-formed input message: the input kind, one of the seven actions, and what
  // that action requires.
  static bool ValidInput(const Message& message);
  // True when both values are finite and within [0, 1].
  static bool Coordinates(double x, double y);
};

// True when `id` is a device number: exactly nine characters of the device-number class.
bool ValidDeviceNumber(std::string_view id);

// Sends on one open WebSocket: one send at a time, each within its time limit (gate wait included). A send
// that is cancelled or times out after it began aborts the socket, so a half-written message is never
// followed by another.
class Peer {
 public:
  explicit Peer(std::shared_ptr<IWebSocket> socket,
                std::chrono::steady_clock::duration send_limit = std::chrono::seconds(5));
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  [[nodiscard]] IWebSocket& Socket() const { return *socket_; }
  [[nodiscard]] const std::shared_ptr<IWebSocket>& SharedSocket() const { return socket_; }

  Task<void> Send(const Message& message, CancellationToken token);
  Task<void> Send(std::span<const std::uint8_t> bytes, WebSocketMessageType type, CancellationToken token);

  // Ends the connection at once (no close handshake). Idempotent; never waits.
  void Dispose();

 private:
  std::shared_ptr<IWebSocket> socket_;
  std::chrono::steady_clock::duration send_limit_;
  AsyncGate gate_;
};

}  // namespace Velarn::Core
