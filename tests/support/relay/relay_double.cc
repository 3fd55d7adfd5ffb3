/*
 * Runs a small HTTP and WebSocket server on loopback whose behaviour the test decides. Accept()
 * starts a Serve() for each socket, which does the TLS handshake if a certificate is set and hands
 * the stream to ServeHttp(); plain requests go to handlers, while an accepted upgrade becomes a
 * Connection driven by a script. All sessions share one io_context thread, so a script or handler
 * that blocks holds up the others. Settings and records pass between that thread and the test's
 * under mutex_, and changed_ wakes WaitUntil().
 */
#include "support/relay/relay_double.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <future>
#include <list>

namespace Velarn::Testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// One WebSocket session as a script sees it, over a plain or a TLS stream. Scripts await each call
// before the next of its kind, because Beast allows one read and one write at a time on a stream.
template <typename Stream>
class Connection final : public RelayConnection {
 public:
  Connection(RelayDouble& relay, websocket::stream<Stream> ws, std::string target, std::size_t index)
      : relay_(relay), ws_(std::move(ws)), target_(std::move(target)), index_(index) {
    // The limit is 67,108,864 bytes; a longer message makes the read fail, and Read() then returns
    // nullopt. With automatic fragmenting off, Beast adds no frame boundaries of its own to those
    // a script asks for.
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.auto_fragment(false);
  }

  // Returns the next whole message, or nullopt once the read fails for whatever reason. The
  // message is recorded before the script gets it, so if recording is on, a test that sees the
  // script's reply also finds the message in Received().
  Task<std::optional<Recorded>> Read() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // A client that closes and leaves at once makes the answering close fail, but its close frame arrived.
    if (ec && ws_.reason().code != websocket::close_code::none) {
      // Only this place stores a close code. A connection that drops without one leaves
      // close_code_ empty, which lets a test tell the two endings apart.
      close_code_ = ws_.reason().code;
      close_reason_ = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
    }
    if (ec) co_return std::nullopt;
    Recorded record{ws_.got_text(), beast::buffers_to_string(buffer.data()), std::chrono::steady_clock::now()};
    relay_.Record(record);
    co_return record;
  }

  // The text is taken by value so that it lives in the coroutine frame until the write is done;
  // the buffer only points at it. A write error is not reported to the script.
  Task<void> SendText(std::string text) override {
    ws_.text(true);
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  }

  Task<void> SendBinary(std::string bytes) override {
    ws_.binary(true);
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  }

  Task<void> SendFragments(bool text, std::vector<std::string> fragments) override {
    ws_.text(text);
    boost::system::error_code ec;
    for (std::size_t i = 0; i < fragments.size() && !ec; ++i) {
      // The first argument marks the final frame: three fragments go out with false, false, true.
      // An empty list sends nothing, and an error ends the loop.
      co_await ws_.async_write_some(i + 1 == fragments.size(), asio::buffer(fragments[i]),
                                    asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Every part is written as not final, so the message is still open when the close frame follows.
  Task<void> SendPartThenClose(std::vector<std::string> parts, std::uint16_t code) override {
    ws_.text(true);
    boost::system::error_code ec;
    for (auto& part : parts) {
      co_await ws_.async_write_some(false, asio::buffer(part), asio::redirect_error(asio::use_awaitable, ec));
    }
    // A close in the middle of a message: Beast refuses to start a close while a message is open, so
    // write the close frame by hand (FIN, opcode 8, two-byte code).
    const std::array<std::uint8_t, 4> frame{0x88, 0x02, static_cast<std::uint8_t>(code >> 8),
                                            static_cast<std::uint8_t>(code & 0xFF)};
    // Writing to the next layer goes around Beast's framing, so the four bytes reach the client as
    // they stand. Code 1001 is 0x03E9 and gives 88 02 03 E9; a server's frames carry no mask.
    co_await asio::async_write(ws_.next_layer(), asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
  }

  Task<void> SendClose(std::uint16_t code) override {
    boost::system::error_code ec;
    // Beast sends the close frame and then waits for the client's, dropping messages that arrive
    // in between; those are not recorded.
    co_await ws_.async_close(websocket::close_reason(code), asio::redirect_error(asio::use_awaitable, ec));
  }

  // Ends the TCP connection with no WebSocket close frame. Going to the lowest layer also skips
  // the TLS goodbye.
  void Abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void Reset() override {
    boost::system::error_code ignored;
    // A zero linger time makes the close a reset instead of the orderly end.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::socket::linger(true, 0), ignored);
    // There is no shutdown before this close, as Abort() has, because that would send the orderly
    // end first.
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  Task<void> Sleep(std::chrono::milliseconds duration) override {
    // A timer suspends only this script; a blocking sleep would stop every session on the thread.
    asio::steady_timer timer(ws_.get_executor(), duration);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  [[nodiscard]] std::optional<std::uint16_t> CloseCode() const override { return close_code_; }
  [[nodiscard]] std::string CloseReason() const override { return close_reason_; }
  [[nodiscard]] std::string Target() const override { return target_; }
  [[nodiscard]] std::size_t Index() const override { return index_; }

 private:
  RelayDouble& relay_;
  websocket::stream<Stream> ws_;
  std::string target_;
  std::size_t index_;
  std::optional<std::uint16_t> close_code_;
  std::string close_reason_;
};

// Every result is named before it is tested: GCC 12 miscompiles `while (co_await ...)` with an optional
// result (an invalid instruction at -O2 on the first connection), and the same holds for any co_await inside a
// condition, a braced temporary or a conditional operator inside a co_await expression.
Task<void> DefaultScript(RelayConnection& connection) {
  // Messages can be dropped here because Read() has already recorded them. Reading on is also what
  // lets Beast answer pings and the client's close.
  for (;;) {
    const auto message = co_await connection.Read();
    if (!message) co_return;
  }
}

}  // namespace

// The part that runs on the io_context's thread. acceptor_ and sockets_ have no lock and belong to
// that thread once it runs, while whatever the test's thread shares lives in RelayDouble under
// mutex_.
class RelayDouble::Impl {
 public:
  Impl(RelayDouble& relay, const Options& options) : relay_(relay), options_(options) {
    // A certificate path switches the whole relay to TLS. These calls throw if a file cannot be
    // loaded, so a bad path shows up in the constructor, before a thread exists.
    if (!options.certificate_file.empty()) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain_file(options.certificate_file);
      tls_->use_private_key_file(options.key_file, ssl::context::pem);
    }
  }

  // The acceptor lives in this coroutine's frame, so it goes with the io_context like every session.
  Task<void> Accept(tcp::acceptor acceptor) {
    // Points into this coroutine's frame, so it is cleared when the loop ends; a second Stop()
    // then finds null instead of an acceptor that is gone.
    acceptor_ = &acceptor;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor makes the pending accept fail, which is how Stop() ends this loop.
      if (ec) break;
      socket.set_option(tcp::no_delay(true), ec);  // as a real relay does for interactive traffic
      asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
    }
    acceptor_ = nullptr;
  }

  void Stop() {
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
    for (auto* socket : sockets_) {
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
  }

 private:
  Task<void> Serve(tcp::socket socket) {
    if (tls_) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_);
      Track track(*this, beast::get_lowest_layer(stream).socket());
      boost::system::error_code ec;
      co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      // A failed handshake ends this session only; the listener goes on accepting.
      if (ec) co_return;
      co_await ServeHttp(std::move(stream));
    } else {
      beast::tcp_stream stream(std::move(socket));
      Track track(*this, stream.socket());
      co_await ServeHttp(std::move(stream));
    }
  }

  // Keeps a socket in the list that Stop() closes, for as long as its session runs.
  struct Track {
    Track(Impl& owner, tcp::socket& tracked) : impl(owner), socket(&tracked) { impl.sockets_.push_back(socket); }
    ~Track() { impl.sockets_.remove(socket); }
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;
    Impl& impl;
    tcp::socket* socket;
  };

  template <typename Stream>
  Task<void> ServeHttp(Stream stream) {
    // Kept outside the loop because a read may take in the start of the next request, which the
    // next round then needs.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const std::string target(request.target());
      // Handlers are looked up without the query: "/a?x=1" gives "/a". With no question mark,
      // find() returns npos and the whole target is kept.
      const auto path = target.substr(0, target.find('?'));
      if (websocket::is_upgrade(request)) {
        // A wrong path is answered before the time is noted, so UpgradeTimes() leaves it out,
        // while upgrades refused below with 503 or 403 are in it.
        if (path != options_.websocket_path) {
          const HttpResponse not_found{404, "", "text/plain"};
          co_await Reply(stream, request, not_found);
          co_return;
        }
        bool refuse = false;
        UpgradeCheck check;
        {
          // The settings are copied under the lock and used after it is released, so the check may
          // itself call methods that lock mutex_.
          std::lock_guard lock(relay_.mutex_);
          relay_.upgrade_times_.push_back(std::chrono::steady_clock::now());
          refuse = relay_.refuse_websockets_;
          check = relay_.upgrade_check_;
        }
        relay_.changed_.notify_all();
        if (refuse) {
          const HttpResponse unavailable{503, "", "text/plain"};
          co_await Reply(stream, request, unavailable);
          co_return;
        }
        if (check && !check(Copy(request))) {
          const HttpResponse forbidden{403, "", "text/plain"};
          co_await Reply(stream, request, forbidden);
          co_return;
        }
        websocket::stream<Stream> ws(std::move(stream));
        co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::size_t index = 0;
        ConnectionScript script;
        {
          std::lock_guard lock(relay_.mutex_);
          // Counted after a successful handshake: the first connection gets index 0 and
          // Connections() becomes 1.
          index = relay_.connections_++;
          // The copy must live as long as the script runs, since a coroutine lambda reaches its
          // captures through the function object. It also means that a later OnConnection() leaves
          // running sessions alone.
          script = relay_.script_;
        }
        relay_.changed_.notify_all();
        Connection<Stream> connection(relay_, std::move(ws), target, index);
        if (script) {
          co_await script(connection);
        } else {
          co_await DefaultScript(connection);
        }
        // When the script returns, the connection object goes and its socket closes, with no close
        // frame unless the script sent one.
        co_return;
      }
      HttpHandler handler;
      {
        std::lock_guard lock(relay_.mutex_);
        // An exact path wins over the fallback handler; with neither, handler stays empty and the
        // 404 below is sent. Like the script, the handler is a copy that outlives its coroutine.
        if (auto it = relay_.http_.find(path); it != relay_.http_.end()) {
          handler = it->second;
        } else {
          handler = relay_.other_http_;
        }
      }
      HttpResponse response{404, "", "text/plain"};
      if (handler) {
        HttpRequest copy = Copy(request);
        // The handler's awaitable is bound to a name first: GCC 12 mishandles by-value arguments of a call
        // inside a co_await expression.
        auto answer = handler(std::move(copy));
        response = co_await std::move(answer);
      }
      if (response.delay.count() > 0) {
        asio::steady_timer timer(stream.get_executor(), response.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      const bool replied = co_await Reply(stream, request, response);
      // False means that the connection cannot carry another request, either because the write
      // failed or because the kind of answer uses it up.
      if (!replied) co_return;
      if (!request.keep_alive()) co_return;
    }
  }

  static HttpRequest Copy(const http::request<http::string_body>& request) {
    HttpRequest copy{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
    for (const auto& field : request) {
      std::string name(field.name_string());
      // Handlers can look names up in one form, so "Content-Type" is found as "content-type". If a
      // field is repeated, the last value stays. The unsigned char matters because tolower() is
      // undefined for negative values.
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
      copy.headers[name] = std::string(field.value());
    }
    return copy;
  }

  // Sends the answer in one of three ways and tells whether the connection can be used again. A
  // declared length takes precedence over chunking.
  template <typename Stream>
  Task<bool> Reply(Stream& stream, const http::request<http::string_body>& request, const HttpResponse& response) {
    boost::system::error_code ec;
    if (response.declared_length) {
      http::response<http::empty_body> head{static_cast<http::status>(response.status), request.version()};
      head.set(http::field::content_type, response.content_type);
      for (const auto& [name, value] : response.headers) head.set(name, value);
      // Set after the handler's headers, so it replaces a length given there. It need not match
      // the body: 100 declared with 10 bytes sent leaves the client waiting for 90 more.
      head.content_length(*response.declared_length);
      http::response_serializer<http::empty_body> serializer(head);
      co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        co_await asio::async_write(stream, asio::buffer(response.body),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      // Hold the connection until the client gives up on it.
      std::array<char, 512> sink{};
      while (!ec) {
        co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return false;
    }
    if (response.chunked) {
      http::response<http::empty_body> head{static_cast<http::status>(response.status), request.version()};
      head.set(http::field::content_type, response.content_type);
      for (const auto& [name, value] : response.headers) head.set(name, value);
      head.chunked(true);
      http::response_serializer<http::empty_body> serializer(head);
      co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
      constexpr std::size_t kChunk = 1000;
      // A body of 2500 bytes goes out as chunks of 1000, 1000 and 500. An empty body skips the
      // loop and sends just the closing chunk.
      for (std::size_t at = 0; at < response.body.size() && !ec; at += kChunk) {
        const auto piece = response.body.substr(at, kChunk);
        co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) {
        co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return false;  // one chunked answer per connection keeps the double simple
    }
    http::response<http::string_body> reply{static_cast<http::status>(response.status), request.version()};
    reply.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) reply.set(name, value);
    reply.keep_alive(request.keep_alive());
    reply.body() = response.body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    reply.prepare_payload();
    co_await http::async_write(stream, reply, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  RelayDouble& relay_;
  Options options_;
  tcp::acceptor* acceptor_ = nullptr;
  std::optional<ssl::context> tls_;
  std::list<tcp::socket*> sockets_;
};

RelayDouble::RelayDouble() : RelayDouble(Options{}) {}

// The acceptor is bound and listening before the thread starts, so port_ is known when the
// constructor returns, and a client that connects at once waits in the backlog.
RelayDouble::RelayDouble(Options options) : options_(std::move(options)) {
  impl_ = std::make_unique<Impl>(*this, options_);
  tcp::acceptor acceptor(*io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(*io_, impl_->Accept(std::move(acceptor)), asio::detached);
  thread_ = std::thread([this] { io_->run(); });
}

RelayDouble::~RelayDouble() { Shutdown(); }

// The order matters: the thread must be out of run() before the io_context is destroyed. A null
// io_ marks that this is done, so the destructor may follow an explicit call. It joins the relay's
// thread and so must be called from another one.
void RelayDouble::Shutdown() {
  if (!io_) return;
  Stop();
  io_->stop();
  if (thread_.joinable()) thread_.join();
  // Destroys the sessions still suspended while everything they refer to is still there.
  io_.reset();
}

void RelayDouble::Stop() {
  if (!io_) return;
  std::promise<void> done;
  // Posted because acceptor_ and sockets_ belong to the io_context's thread.
  asio::post(*io_, [&] {
    impl_->Stop();
    done.set_value();
  });
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    done.get_future().wait_for(std::chrono::seconds(5));
  }
}

std::string RelayDouble::Address() const {
  return std::string(options_.certificate_file.empty() ? "http" : "https") + "://127.0.0.1:" +
         std::to_string(port_) + "/";
}

std::string RelayDouble::WebSocketAddress() const {
  return std::string(options_.certificate_file.empty() ? "ws" : "wss") + "://127.0.0.1:" + std::to_string(port_) +
         options_.websocket_path;
}

// Applies to connections whose handshake finishes afterwards. An empty script brings back the
// default, which only reads.
void RelayDouble::OnConnection(ConnectionScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void RelayDouble::RefuseWebSockets(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_websockets_ = refuse;
}

std::vector<std::chrono::steady_clock::time_point> RelayDouble::UpgradeTimes() const {
  std::lock_guard lock(mutex_);
  return upgrade_times_;
}

// Replaces an earlier handler for the same path. Give the path without a query, as the lookup
// strips it.
void RelayDouble::OnHttp(const std::string& path, HttpHandler handler) {
  std::lock_guard lock(mutex_);
  http_[path] = std::move(handler);
}

void RelayDouble::OnOtherHttp(HttpHandler handler) {
  std::lock_guard lock(mutex_);
  other_http_ = std::move(handler);
}

void RelayDouble::CheckUpgrades(UpgradeCheck check) {
  std::lock_guard lock(mutex_);
  upgrade_check_ = std::move(check);
}

std::vector<Recorded> RelayDouble::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Counts every finished handshake so far; it does not go down when a connection ends.
std::size_t RelayDouble::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// The condition is called with mutex_ held, so it should use its arguments and not call Received()
// or Connections(), which would lock again. The result is the condition's last answer, so false
// means that the limit passed first.
bool RelayDouble::WaitUntil(const std::function<bool(const std::vector<Recorded>&, std::size_t)>& done,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(received_, connections_); });
}

void RelayDouble::Record(Recorded record) {
  // With recording off nothing is stored and nobody is woken, so a wait for messages runs to its
  // limit.
  if (!options_.record) return;
  {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(record));
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  changed_.notify_all();
}

}  // namespace Velarn::Testing
