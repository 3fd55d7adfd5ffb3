/*
 * Performs one request and one reply over a WebSocket opened just for that. A single linked
 * deadline governs connecting, sending, receiving and closing. A failure at any of these steps is
 * held until the peer and the socket have been torn down and is then rethrown, so success and
 * failure share one cleanup path.
 */
#include "core/viewer/device_history.h"

#include "core/host/relay_address.h"
#include "core/wire/protocol.h"
#include "core/wire/shared_constants.h"

namespace Velarn::Core {

namespace {
constexpr std::uint16_t kNormalClosure = 1000;
}  // namespace

Task<DeviceList> DeviceHistory::Get(std::string relay, OptionalText token, CancellationToken cancellation,
                                    const Timings& timings, WebSocketOptions options) {
  // The deadline runs from here and covers every step below.
  auto limited = CancellationSource::CreateLinked({cancellation});
  limited.CancelAfter(co_await boost::asio::this_coro::executor, timings.history_limit);
  const auto deadline = limited.Token();

  // A history connection sends no keep-alive pings of its own.
  options.keep_alive_interval = std::chrono::milliseconds(0);
  // These two settings replace whatever the caller put in its options.
  options.keep_alive_timeout = std::chrono::milliseconds(0);
  const auto address = RelayUri(relay);

  std::shared_ptr<IWebSocket> socket;
  std::unique_ptr<Peer> peer;
  std::exception_ptr failure;
  DeviceList devices;
  try {
    socket = co_await ConnectWebSocket(address, options, deadline);
    peer = std::make_unique<Peer>(socket, timings.send_limit);
    Message request;
    request.Kind = std::string(Shared::kKindHistory);
    request.Token = std::move(token);
    co_await peer->Send(request, deadline);

    const auto reply = co_await Protocol::Receive(*socket, deadline);
    // A missing message or another kind counts as failure. The Text of such a reply, if present,
    // becomes the error, so the relay's own explanation reaches the caller.
    if (!reply.message || reply.message->Kind != Shared::kKindHistory) {
      const bool has_text = reply.message && reply.message->Text;
      throw InvalidOperationError(has_text ? *reply.message->Text : std::string(kFailedText));
    }
    // The close is awaited inside the try block, so an error or timeout here fails the call
    // although the reply has arrived.
    co_await socket->CloseWithDescription(kNormalClosure, std::string(kCloseDescription), deadline);
    // A reply without a device list leaves the result empty.
    if (reply.message->Devices) devices = *reply.message->Devices;
  } catch (...) {
    failure = std::current_exception();
  }
  // On every path: the peer (which aborts the socket), then the socket, then the deadline.
  if (peer) peer->Dispose();
  peer.reset();
  if (socket) socket->Abort();
  socket.reset();
  if (failure) std::rethrow_exception(failure);
  co_return devices;
}

}  // namespace Velarn::Core
