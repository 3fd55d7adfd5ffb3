#include "core/wire/web_socket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/base/errors.h"
#include "core/endpoints/tls_client.h"
#include "core/wire/connection_failure.h"
#include "core/wire/connection_texts.h"
#include "core/wire/name_lookup.h"

namespace Velarn::Core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// What a library error or a time limit means at one step of a connection.
struct StepFailure {
  // The WebSocket error's text for a library error.
  std::function<std::string(const boost::system::error_code&)> describe;
  // The time-out's text when a time limit ended the step.
  std::string_view timed_out;
};

StepFailure OnOpenConnection(std::string_view timed_out) {
  return {[](const boost::system::error_code& error) {
            return DescribeConnectionFailure(error, ConnectionStage::kOpen);
          },
          timed_out};
}

// Runs `operation`, aborting the socket when `token` is cancelled (a cancelled WebSocket operation
// leaves the connection unusable, so it is ended rather than left half-way). Library errors become
// WebSocketError, or the token's cancellation error when the token caused them, each in the words
// that `failure` gives.
template <typename Result, typename Operation>
Task<Result> Guarded(const CancellationToken& token, const StepFailure& failure,
                     std::function<void()> abort, Operation operation) {
  if (token.IsCancellationRequested()) ThrowStopped(token, failure.timed_out);
  auto executor = co_await asio::this_coro::executor;
  auto registration = token.Register([executor, abort] { asio::post(executor, abort); });
  try {
    co_return co_await operation();
  } catch (const boost::system::system_error& error) {
    if (token.IsCancellationRequested()) ThrowStopped(token, failure.timed_out);
    throw WebSocketError(failure.describe(error.code()));
  }
}

template <typename Stream>
class BeastWebSocket final : public IWebSocket, public std::enable_shared_from_this<BeastWebSocket<Stream>> {
 public:
  template <typename... Args>
  explicit BeastWebSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& Stream_() { return ws_; }

  Task<FragmentResult> ReceiveFragment(std::span<std::uint8_t> buffer, CancellationToken token) override {
    auto self = this->shared_from_this();
    try {
      const auto failure = OnOpenConnection(ConnectionTexts::kNoAnswer);
      auto read = [&]() -> Task<FragmentResult> {
        const auto count = co_await ws_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                         asio::use_awaitable);
        co_return FragmentResult{count,
                                 ws_.got_text() ? WebSocketMessageType::kText : WebSocketMessageType::kBinary,
                                 ws_.is_message_done()};
      };
      co_return co_await Guarded<FragmentResult>(token, failure, AbortHandler(), read);
    } catch (const WebSocketError&) {
      // The peer's close frame ends the read with "closed"; that is a message of its own, not a failure.
      if (closed_by_peer_) co_return FragmentResult{0, WebSocketMessageType::kClose, true};
      throw;
    }
  }

  Task<void> SendMessage(std::span<const std::uint8_t> bytes, WebSocketMessageType type,
                         CancellationToken token) override {
    auto self = this->shared_from_this();
    if (!IsOpen()) throw WebSocketError(std::string(ConnectionTexts::kNotOpen), true);
    const auto failure = OnOpenConnection(ConnectionTexts::kSendTooSlow);
    co_await Guarded<void>(token, failure, AbortHandler(), [&]() -> Task<void> {
      ws_.binary(type == WebSocketMessageType::kBinary);
      co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
    });
  }

  Task<void> Close(std::uint16_t code, CancellationToken token) override {
    co_await CloseWithDescription(code, std::string(), std::move(token));
  }

  Task<void> CloseWithDescription(std::uint16_t code, std::string description, CancellationToken token) override {
    if (token.IsCancellationRequested()) ThrowStopped(token, ConnectionTexts::kSendTooSlow);
    if (!IsOpen()) co_return;
    websocket::close_reason reason(code);
    reason.reason.assign(description.data(), std::min(description.size(), reason.reason.max_size()));
    // The close frame goes out now (its write starts inside the call); the peer's answer is not awaited
    // (the operation keeps the socket alive until it ends, bounded by the handshake time-out).
    ws_.async_close(reason, [self = this->shared_from_this()](auto) {});
  }

  [[nodiscard]] bool IsOpen() const override { return !aborted_ && ws_.is_open(); }

  void Abort() override {
    if (aborted_) return;
    aborted_ = true;
    // Stops the keep-alive timer too: left running, it would hold the executor's work (and this socket) until
    // its next expiry.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  [[nodiscard]] Executor GetExecutor() const override {
    return const_cast<websocket::stream<Stream>&>(ws_).get_executor();
  }

  void NoteCloseHandler() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) closed_by_peer_ = true;
    });
  }

 private:
  std::function<void()> AbortHandler() {
    return [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->Abort();
    };
  }

  websocket::stream<Stream> ws_;
  bool aborted_ = false;
  bool closed_by_peer_ = false;
};

using PlainSocket = BeastWebSocket<beast::tcp_stream>;
using TlsSocket = BeastWebSocket<beast::ssl_stream<beast::tcp_stream>>;

template <typename Socket>
void Configure(Socket& socket, const WebSocketOptions& options) {
  auto& ws = socket.Stream_();
  websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::client);
  if (options.keep_alive_interval.count() > 0) {
    // Beast pings after half the idle time and gives up after all of it: interval plus time-out.
    timeout.idle_timeout = options.keep_alive_interval + options.keep_alive_timeout;
    timeout.keep_alive_pings = true;
  } else {
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
  }
  ws.set_option(timeout);
  ws.read_message_max(options.read_message_max);
  ws.auto_fragment(false);
  // A client masks what it sends through this buffer and writes once per fill: with room for 64 KiB, a
  // file chunk's message goes out in one write and a frame in a few, where the default 4 KiB took two and
  // about ninety.
  ws.write_buffer_bytes(64 * 1024);
  socket.NoteCloseHandler();
}

}  // namespace

Task<std::shared_ptr<IWebSocket>> ConnectWebSocket(std::string_view uri_text, const WebSocketOptions& options,
                                                   CancellationToken token) {
  auto parsed = boost::urls::parse_uri(uri_text);
  if (!parsed) throw WebSocketError(std::string(ConnectionTexts::kBadWebSocketAddress));
  const auto& uri = *parsed;
  const bool secure = uri.scheme_id() == boost::urls::scheme::wss;
  if (!secure && uri.scheme_id() != boost::urls::scheme::ws) {
    throw WebSocketError(std::string(ConnectionTexts::kBadWebSocketAddress));
  }
  std::string host(uri.encoded_host());
  std::string resolve_host = host;
  if (uri.host_type() == boost::urls::host_type::ipv6) resolve_host = uri.host_ipv6_address().to_string();
  const std::string port = uri.has_port() ? std::string(uri.port()) : (secure ? "443" : "80");
  std::string target = uri.encoded_path().empty() ? "/" : std::string(uri.encoded_path());
  if (uri.has_query()) target += "?" + std::string(uri.encoded_query());
  const std::string host_header = uri.has_port() ? host + ":" + port : host;

  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<IWebSocket> result;
  // The relay's answer to the upgrade, for the status it gave when it declined.
  websocket::response_type response;
  // The TLS peer check's result once the handshake ran (X509_V_OK without TLS).
  std::function<long()> verify_result = [] { return static_cast<long>(X509_V_OK); };
  const StepFailure failure{
      [&](const boost::system::error_code& error) {
        if (error == websocket::error::upgrade_declined && response.result_int() != 0) {
          return WithDetail(ConnectionTexts::kDeclined,
                            "HTTP status " + std::to_string(response.result_int()));
        }
        return DescribeConnectionFailure(error, ConnectionStage::kOpening, verify_result());
      },
      ConnectionTexts::kNoAnswer};

  auto connect = [&](auto& socket, auto abort) -> Task<void> {
    auto& lowest = beast::get_lowest_layer(socket->Stream_());
    co_await Guarded<void>(token, failure, abort, [&]() -> Task<void> {
      tcp::resolver::results_type endpoints;
      try {
        endpoints = co_await LookUpName(resolve_host, port, token);
      } catch (const OperationCanceledError&) {
        ThrowStopped(token, failure.timed_out);
      }
      co_await lowest.async_connect(endpoints, asio::use_awaitable);
    });
    // Small messages (input, acknowledged file chunks) must not wait for the peer's delayed ACK.
    boost::system::error_code ignored;
    lowest.socket().set_option(tcp::no_delay(true), ignored);
  };

  if (secure) {
    std::optional<ssl::context> context;
    try {
      context.emplace(MakeTlsClientContext(options.extra_ca_file));
    } catch (const boost::system::system_error& e) {
      throw WebSocketError(WithDetail(ConnectionTexts::kTrustFileUnreadable, e.code().message()));
    }
    auto socket = std::make_shared<TlsSocket>(executor, *context);
    Configure(*socket, options);
    auto& tls = socket->Stream_().next_layer();
    if (!ExpectServerName(tls, resolve_host, uri.host_type() == boost::urls::host_type::name)) {
      throw WebSocketError(std::string(ConnectionTexts::kServerNameUnset));
    }
    verify_result = [&tls] { return SSL_get_verify_result(tls.native_handle()); };
    auto abort = [socket] { socket->Abort(); };
    co_await connect(socket, abort);
    co_await Guarded<void>(token, failure, abort, [&]() -> Task<void> {
      co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
      co_await socket->Stream_().async_handshake(response, host_header, target,
                                                 asio::use_awaitable);
    });
    result = socket;
  } else {
    auto socket = std::make_shared<PlainSocket>(executor);
    Configure(*socket, options);
    auto abort = [socket] { socket->Abort(); };
    co_await connect(socket, abort);
    co_await Guarded<void>(token, failure, abort, [&]() -> Task<void> {
      co_await socket->Stream_().async_handshake(response, host_header, target,
                                                 asio::use_awaitable);
    });
    result = socket;
  }
  co_return result;
}

}  // namespace Velarn::Core
