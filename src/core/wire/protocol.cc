#include "core/wire/protocol.h"

#include <algorithm>
#include <array>

#include "core/wire/connection_failure.h"
#include "core/wire/connection_texts.h"
#include "core/wire/message_json.h"

namespace Velarn::Core {

namespace {

bool WellFormedKind(const OptionalText& kind) {
  if (!kind || kind->empty() || kind->size() > static_cast<std::size_t>(Shared::kMaxKindLength)) return false;
  for (char c : *kind) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // Only ASCII letters and hyphens pass: "key-down" is accepted, while "key_down" and "key2" are
    // refused.
    if (!letter && c != '-') return false;
  }
  return true;
}

}  // namespace

bool ValidDeviceNumber(std::string_view id) {
  // The length test also rejects empty text, for which all_of alone would return true.
  if (id.size() != static_cast<std::size_t>(Shared::kDeviceIdLength)) return false;
  return std::ranges::all_of(id, [](char c) { return Shared::kDeviceNumberCharacters.find(c) != std::string_view::npos; });
}

Task<Received> Protocol::Receive(IWebSocket& socket, CancellationToken token) {
  std::array<std::uint8_t, kReceiveBufferBytes> buffer;  // NOLINT: filled before every read of it
  std::vector<std::uint8_t> gathered;
  std::optional<WebSocketMessageType> type;
  for (;;) {
    const auto fragment = co_await socket.ReceiveFragment(buffer, token);
    // A close that arrives mid-message discards whatever was gathered so far.
    if (fragment.type == WebSocketMessageType::kClose) co_return Received{};
    if (!type) type = fragment.type;
    if (fragment.type != *type) throw InvalidDataError(std::string(kOversizeOrMixedText));
    // The first fragment's type picks the limit. With 131072 bytes for text and a 16384-byte
    // buffer, eight full reads fit exactly; one more byte throws.
    const auto limit = *type == WebSocketMessageType::kText ? Shared::kMaxTextMessageBytes
                                                              : Shared::kMaxBinaryMessageBytes;
    // Checked before appending, so the gathered bytes never pass the limit.
    if (gathered.size() + fragment.count > static_cast<std::size_t>(limit)) {
      throw InvalidDataError(std::string(kOversizeOrMixedText));
    }
    gathered.insert(gathered.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(fragment.count));
    if (fragment.end_of_message) break;
  }
  if (*type == WebSocketMessageType::kBinary) co_return Received{std::nullopt, std::move(gathered)};

  auto message = MessageJsonContext::Default().ReadMessage(
      std::string_view(reinterpret_cast<const char*>(gathered.data()), gathered.size()));
  if (!message || !WellFormedKind(message->Kind)) throw InvalidDataError(std::string(kBadMessageText));
  co_return Received{std::move(message), std::nullopt};
}

Peer::Peer(std::shared_ptr<IWebSocket> socket, std::chrono::steady_clock::duration send_limit)
    : socket_(std::move(socket)), send_limit_(send_limit) {}

Peer::~Peer() = default;

Task<void> Peer::Send(const Message& message, CancellationToken token) {
  // The span passed on only views this string, so it must stay alive in the coroutine until the
  // send completes.
  const auto json = MessageJsonContext::Default().WriteMessage(message);
  co_await Send(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                WebSocketMessageType::kText, token);
}

Task<void> Peer::Send(std::span<const std::uint8_t> bytes, WebSocketMessageType type, CancellationToken token) {
  // The limit runs from here, so it covers the wait for the gate and the send together.
  auto limited = CancellationSource::CreateLinked({token});
  limited.CancelAfter(co_await boost::asio::this_coro::executor, send_limit_);
  // A limit that passes while an earlier send holds the gate is the relay not taking what was sent.
  auto waiting = Acquire(gate_, limited.Token());
  auto permit = co_await TimeoutSays(ConnectionTexts::kSendTooSlow, std::move(waiting));
  if (!socket_->IsOpen()) throw WebSocketError(std::string(ConnectionTexts::kNotOpen), true);
  // A send cut off part-way aborts the socket (inside the socket's own cancellation), so a half-written
  // message is never followed by another.
  co_await socket_->SendMessage(bytes, type, limited.Token());
}

// Does not take the gate, so it can cut off a send in progress.
void Peer::Dispose() { socket_->Abort(); }

}  // namespace Velarn::Core
