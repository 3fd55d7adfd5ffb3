/*
 * Gives a test an address that fails in the chosen way, backed by no more than that failure needs.
 * The constructor's switch composes an address, starts a TLS RelayDouble, or runs a bare TCP
 * listener on an io_context thread, where Accept() starts a Serve() for each client to act the
 * failure out. The address is fixed before that thread starts, so it is read without a lock.
 */
#include "support/relay/failing_relay.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <list>
#include <optional>
#include <thread>

#include "core/host/relay_address.h"
#include "core/wire/connection_texts.h"
#include "support/relay/relay_double.h"
#include "support/tls/test_pki.h"

namespace Velarn::Testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::vector<CommonFailure>& CommonFailures() {
  namespace Texts = Core::ConnectionTexts;
  // A new RelayFailure needs a row here and a case in the constructor's switch. A reset and an
  // early end share one sentence. Only kSilent sets timed_out, since there the client's own limit
  // ends the wait.
  static const std::vector<CommonFailure> kAll{
      {RelayFailure::kRefused, Texts::kUnreachable},
      {RelayFailure::kReset, Texts::kLost},
      {RelayFailure::kEndOfStream, Texts::kLost},
      {RelayFailure::kUntrusted, Texts::kCertificateRefused},
      {RelayFailure::kUnknownName, Texts::kNameNotFound},
      {RelayFailure::kSilent, Texts::kNoAnswer, true},
      {RelayFailure::kNotHttp, Texts::kNotWebReply},
  };
  return kAll;
}

bool TellsOf(std::string_view text, std::string_view sentence) {
  if (text == sentence) return true;
  if (!sentence.ends_with('.')) return false;
  // For the sentence "Lost." the lead is "Lost (", 6 characters long. "Lost (x)." passes with 9 >
  // 6 + 2, while "Lost ()." has only 8 and fails, so the detail may not be empty.
  const auto lead = std::string(sentence.substr(0, sentence.size() - 1)) + " (";
  return text.starts_with(lead) && text.ends_with(").") && text.size() > lead.size() + 2;
}

class FailingRelay::Impl {
 public:
  explicit Impl(RelayFailure failure) : failure_(failure) {
    switch (failure) {
      case RelayFailure::kRefused: {
        // A port that was just free: bound, never listened on, and given back.
        tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
        // Port 0 lets the system choose, so the real number has to be read back while the probe is
        // open; the probe closes at the end of this block.
        address_ = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/";
        break;
      }
      case RelayFailure::kUntrusted: {
        const auto pki = MakeTestPki(dir_.Path());
        tls_relay_.emplace(RelayDouble::Options{.certificate_file = pki.certificate_file,
                                                .key_file = pki.key_file});
        address_ = tls_relay_->Address();
        break;
      }
      case RelayFailure::kUnknownName:
        address_ = "https://relay.invalid/";
        break;
      case RelayFailure::kReset:
      case RelayFailure::kEndOfStream:
      case RelayFailure::kSilent:
      case RelayFailure::kNotHttp: {
        tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
        address_ = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
        asio::co_spawn(io_, Accept(std::move(acceptor)), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        break;
      }
    }
  }

  ~Impl() {
    // Only the listener cases start a thread in this object; for the others there is nothing to
    // stop or join.
    if (thread_.joinable()) {
      asio::post(io_, [this] {
        work_.reset();
        io_.stop();
      });
      thread_.join();
    }
  }

  [[nodiscard]] const std::string& Address() const { return address_; }

 private:
  Task<void> Accept(tcp::acceptor acceptor) {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Serve() keeps a reference to its socket, and a list never moves its elements when it
      // grows. Nothing is erased, so a silent connection stays open until this object goes.
      held_.push_back(std::move(socket));
      asio::co_spawn(io_, Serve(held_.back()), asio::detached);
    }
  }

  // Waits for the client's first bytes (its request is on its way), then fails as told.
  Task<void> Serve(tcp::socket& socket) {
    if (failure_ == RelayFailure::kSilent) co_return;  // held open, never answered
    std::array<char, 4096> buffer{};
    boost::system::error_code ec;
    // One read shows that the client has spoken. It also takes the request out of the socket,
    // because closing with unread input can send a reset where an orderly end is wanted.
    co_await socket.async_read_some(asio::buffer(buffer),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (failure_ == RelayFailure::kReset) {
      // Closing with a zero linger time sends a reset instead of the orderly end.
      socket.set_option(tcp::socket::linger(true, 0), ec);
    } else if (failure_ == RelayFailure::kNotHttp) {
      const std::string answer = "SSH-2.0-not-a-web-server\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(answer),
                                 asio::redirect_error(asio::use_awaitable, ec));
      socket.shutdown(tcp::socket::shutdown_both, ec);
    } else {
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
    socket.close(ec);
  }

  RelayFailure failure_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::list<tcp::socket> held_;
  TempDir dir_;
  std::optional<RelayDouble> tls_relay_;
  std::string address_;
  std::thread thread_;
};

FailingRelay::FailingRelay(RelayFailure failure) : impl_(std::make_unique<Impl>(failure)) {}
FailingRelay::~FailingRelay() = default;

std::string FailingRelay::Address() const { return impl_->Address(); }
std::string FailingRelay::WebSocketAddress() const { return Core::RelayUri(impl_->Address()); }

}  // namespace Velarn::Testing
