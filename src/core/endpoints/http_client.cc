/*
 * Sends a web request and returns its reply, following redirects within the first address's origin
 * when the options ask for it, and converts reply bodies to UTF-8. HttpClient::Send parses the
 * address into a Target, starts one time limit for the whole chain, and runs Exchange once per hop
 * on a new connection, plain or TLS. Exchange reads the header first and then decides from the
 * request's body policy and limit whether to read the body. Cancelling the linked token closes the
 * socket, which ends a pending read or write. DecodeBodyText is a separate step on a reply's
 * content type and body.
 */
#include "core/endpoints/http_client.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <charconv>
#include <type_traits>

#include "core/base/errors.h"
#include "core/endpoints/tls_client.h"
#include "core/host/relay_address.h"
#include "core/wire/connection_failure.h"
#include "core/wire/connection_texts.h"
#include "core/wire/name_lookup.h"

namespace Velarn::Core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kUnsupportedCharsetText = "The reply's character set is not supported.";

// As many as browsers follow; a longer chain ends with the last redirect as the reply.
constexpr int kMaxRedirects = 20;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold for bytes above 127.
std::string Lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

// Where one request goes. `host` and `port` together with `secure` are the origin.
struct Target {
  bool secure = false;
  std::string host;          // lower case; an IPv6 address in its canonical form within brackets
  std::string connect_host;  // the host without brackets, for the resolver, SNI and verification
  // Set only for a named host, not for an IP literal; it tells ExpectServerName which of the two
  // it is given.
  bool dns_name = false;
  std::uint16_t port = 0;
  bool default_port = true;
  std::string path_and_query;

  // The port is left out when it is the scheme's own: over https, port 443 gives just the host and
  // 8443 gives the host followed by ":8443".
  [[nodiscard]] std::string HostHeader() const {
    return default_port ? host : host + ":" + std::to_string(port);
  }
  // Plain comparison is enough because TryParseTarget has already lowered names, put IPv6
  // addresses in one spelling and filled in the default port, so an https address with ":443"
  // equals the same one without it.
  [[nodiscard]] bool SameOrigin(const Target& other) const {
    return secure == other.secure && host == other.host && port == other.port;
  }
};

// The target of an absolute http(s) address; nullopt for anything else, and for plain http to a
// host that is not this computer.
std::optional<Target> TryParseTarget(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& uri = *parsed;
  Target target;
  if (uri.scheme_id() == urls::scheme::https) {
    target.secure = true;
  } else if (uri.scheme_id() != urls::scheme::http) {
    return std::nullopt;
  }
  switch (uri.host_type()) {
    case urls::host_type::ipv4:
      target.host = target.connect_host = uri.host_ipv4_address().to_string();
      break;
    case urls::host_type::ipv6:
      target.connect_host = uri.host_ipv6_address().to_string();
      target.host = "[" + target.connect_host + "]";
      break;
    case urls::host_type::name:
      if (uri.encoded_host().empty()) return std::nullopt;
      target.host = target.connect_host = Lower(uri.host());
      target.dns_name = true;
      break;
    default:
      return std::nullopt;
  }
  // This needs the normalised host, so it comes after the switch. As redirect targets are parsed
  // here too, the rule holds for each hop.
  if (!target.secure && !IsLoopbackHost(target.host)) return std::nullopt;
  const std::uint16_t default_port = target.secure ? 443 : 80;
  target.port = default_port;
  // A colon with nothing after it counts as no port and keeps the default.
  if (uri.has_port() && !uri.port().empty()) {
    const auto text_port = uri.port();
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(text_port.data(), text_port.data() + text_port.size(), value);
    // The range is checked on the wider type, before the cast to 16 bits would turn 70000 into
    // 4464. Comparing `end` makes sure that the whole text was a number.
    if (ec != std::errc() || end != text_port.data() + text_port.size() || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    target.port = static_cast<std::uint16_t>(value);
  }
  target.default_port = target.port == default_port;
  // A request line cannot have an empty target, so an empty path becomes "/". The encoded forms
  // keep percent escapes as they were written, and a fragment is not copied because it is never
  // sent to a server.
  target.path_and_query = uri.encoded_path().empty() ? "/" : std::string(uri.encoded_path());
  if (uri.has_query()) target.path_and_query += "?" + std::string(uri.encoded_query());
  return target;
}

// Other 3xx codes, such as 304, are ordinary final replies here.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Errors are ignored because the socket may not be connected yet, or may already be closed by the
// other side or by a cancellation.
template <typename Stream>
void CloseSocket(Stream& stream) {
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(stream).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// One request on one connection. A cancelled token closes the socket, which ends whatever was
// pending.
template <typename Stream>
Task<HttpReply> Exchange(std::shared_ptr<Stream> stream, const Target& target,
                         const HttpRequestMessage& message, bool leave_redirect_body,
                         CancellationToken token) {
  auto executor = co_await asio::this_coro::executor;
  // The callback runs on the cancelling thread, so it only posts the close to the stream's
  // executor. The weak pointer lets a posted close that arrives after the exchange has ended find
  // nothing to do, and keeps the callback from prolonging the stream's life.
  auto registration = token.Register([executor, weak = std::weak_ptr(stream)] {
    asio::post(executor, [weak] {
      if (auto alive = weak.lock()) CloseSocket(*alive);
    });
  });
  HttpReply reply;
  // Until the request is written the connection is still being made.
  auto stage = ConnectionStage::kOpening;
  try {
    const auto endpoints =
        co_await LookUpName(target.connect_host, std::to_string(target.port), token);
    // A cancellation during the lookup closes a socket that is not open yet, and the connect below
    // would open it anew. Without this check the request would go on despite the cancellation.
    token.ThrowIfCancellationRequested();
    co_await beast::get_lowest_layer(*stream).async_connect(endpoints, asio::use_awaitable);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The expected name has to be set before the handshake, in which it is sent and the
      // certificate is verified.
      if (!ExpectServerName(*stream, target.connect_host, target.dns_name)) {
        throw HttpRequestError(std::string(ConnectionTexts::kServerNameUnset));
      }
      co_await stream->async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }

    http::request<http::string_body> request;
    request.method_string(message.method);
    request.target(target.path_and_query);
    request.version(11);
    request.set(http::field::host, target.HostHeader());
    // The body is sent only along with a content type, so clearing the type for a redirected GET
    // is enough to send none.
    if (!message.content_type.empty()) {
      request.set(http::field::content_type, message.content_type);
      request.body() = message.body;
    }
    // Derives Content-Length from the body, so it must follow the body's assignment.
    request.prepare_payload();
    co_await http::async_write(*stream, request, asio::use_awaitable);
    stage = ConnectionStage::kOpen;

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The header is read whole before any limit of the body applies, so that a declared length can
    // be refused without reading a byte of the body.
    parser.body_limit(boost::none);
    co_await http::async_read_header(*stream, buffer, parser, asio::use_awaitable);
    const auto& head = parser.get();
    // The numeric form keeps status codes that the library has no name for.
    reply.status = static_cast<int>(head.result_int());
    reply.content_type = std::string(head[http::field::content_type]);
    reply.location = std::string(head[http::field::location]);
    if (auto length = parser.content_length()) reply.content_length = *length;

    bool read = message.read_body == BodyPolicy::kAlways ||
                (message.read_body == BodyPolicy::kOnSuccess && IsSuccessStatus(reply.status));
    // A redirect's body is skipped when redirects are followed, so a redirect that Send hands back
    // under that policy, for example one to another origin, has no body either.
    if (leave_redirect_body && IsRedirect(reply.status)) read = false;
    if (read) {
      // A declared length equal to the limit is still read; one byte more is refused unread. A
      // reply without a declared length, such as a chunked one, passes here and is stopped by the
      // parser's limit during the read.
      if (reply.content_length && *reply.content_length > message.body_limit) {
        reply.body_too_large = true;
      } else {
        parser.body_limit(message.body_limit);
        boost::system::error_code ec;
        co_await http::async_read(*stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        // Too large a body is an outcome reported in the reply, with status and headers kept,
        // while other read errors take the same path as a failed connect.
        if (ec == http::error::body_limit) {
          reply.body_too_large = true;
        } else if (ec) {
          throw boost::system::system_error(ec);
        } else {
          reply.body = std::move(parser.get().body());
          reply.body_read = true;
        }
      }
    }
  } catch (const boost::system::system_error& error) {
    // A socket closed by the cancellation callback shows up as an ordinary I/O error, so the token
    // is asked first; otherwise a time-out would be reported as a connection failure.
    if (token.IsCancellationRequested()) ThrowStopped(token, ConnectionTexts::kNoAnswer);
    // The error code of a failed handshake does not say what was wrong with the certificate, so
    // OpenSSL's verification result is passed along. Plain streams report X509_V_OK.
    long verify_result = X509_V_OK;
    if constexpr (std::is_same_v<Stream, TlsStream>)
      verify_result = SSL_get_verify_result(stream->native_handle());
    throw HttpRequestError(DescribeConnectionFailure(error.code(), stage, verify_result));
  } catch (const TimeoutError&) {
    // The time limit passed in a step that is not the socket's (the name lookup).
    throw TimeoutError(std::string(ConnectionTexts::kNoAnswer));
  }
  registration.Unregister();
  CloseSocket(*stream);
  co_return reply;
}

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

Task<HttpReply> HttpClient::Send(HttpRequestMessage request, CancellationToken token) const {
  auto first = TryParseTarget(request.uri);
  if (!first) {
    throw InvalidArgumentError("The web address must be https (http only on this computer).");
  }
  auto executor = co_await asio::this_coro::executor;
  auto source = CancellationSource::CreateLinked({token});
  // The limit is set once, before the loop, so all hops share it: a chain of redirects gets no
  // more time than a single request.
  source.CancelAfter(executor, options_.settings.time_limit);
  const auto limit = source.Token();

  std::optional<ssl::context> tls;
  Target target = *first;
  const bool follow = options_.redirects == RedirectPolicy::kSameOrigin;
  for (int redirects = 0;; ++redirects) {
    HttpReply reply;
    if (target.secure) {
      // The context is built at the first TLS hop and reused by later ones, so the extra CA file
      // is loaded at most once per call and not at all for plain http.
      if (!tls) {
        try {
          tls.emplace(MakeTlsClientContext(options_.settings.extra_ca_file));
        } catch (const boost::system::system_error& error) {
          throw HttpRequestError(
              WithDetail(ConnectionTexts::kTrustFileUnreadable, error.code().message()));
        }
      }
      auto stream = std::make_shared<TlsStream>(executor, *tls);
      reply = co_await Exchange(stream, target, request, follow, limit);
    } else {
      auto stream = std::make_shared<PlainStream>(executor);
      reply = co_await Exchange(stream, target, request, follow, limit);
    }
    // The counter starts at 0, so at most 21 requests are sent: the first and 20 followed
    // redirects.
    if (!follow || !IsRedirect(reply.status) || reply.location.empty() ||
        redirects == kMaxRedirects) {
      co_return reply;
    }
    // Resolve the new address against the current one; only the first address's origin may be
    // followed, so a request body (a password) never goes anywhere else.
    auto base = urls::parse_uri(request.uri);
    auto reference = urls::parse_uri_reference(reply.location);
    if (!base || !reference) co_return reply;
    urls::url next;
    if (!urls::resolve(*base, *reference, next)) co_return reply;
    next.remove_fragment();
    auto next_target = TryParseTarget(next.buffer());
    // The comparison is with the first target, not the current one. A redirect from https to http
    // also ends here, because `secure` is part of the origin.
    if (!next_target || !next_target->SameOrigin(*first)) co_return reply;

    // The methods browsers use: 303 always, and 301 and 302 after a POST, go on as GET without a
    // body.
    if (reply.status == 303 ||
        ((reply.status == 301 || reply.status == 302) && request.method == "POST")) {
      // HEAD stays HEAD, since a GET would ask for a body that the caller did not want. A 307 or
      // 308 skips this block and repeats the method and body unchanged.
      if (request.method != "HEAD") request.method = "GET";
      request.content_type.clear();
      request.body.clear();
    }
    // The next hop's relative addresses resolve against this one: from "/a/b", a location of "c"
    // leads to "/a/c".
    request.uri = std::string(next.buffer());
    target = std::move(*next_target);
  }
}

void ThrowHttpStatus(int status) {
  throw HttpStatusError(status,
                        "The relay answered with HTTP status " + std::to_string(status) + ".");
}

std::string DecodeBodyText(std::string_view content_type, std::string_view body) {
  std::string charset;
  std::size_t at = content_type.find(';');
  // Each pass takes the text between two semicolons, or up to the end when no further one follows.
  // For `text/plain; charset="ISO-8859-1"` the parameter is `charset="ISO-8859-1"`, which gives
  // ISO-8859-1 once its quotes are removed. If the parameter is repeated, the last one counts.
  while (at != std::string_view::npos) {
    const auto next = content_type.find(';', at + 1);
    const auto parameter =
        Trim(content_type.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
    const auto equals = parameter.find('=');
    if (equals != std::string::npos && Lower(Trim(parameter.substr(0, equals))) == "charset") {
      charset = Trim(parameter.substr(equals + 1));
      if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
        charset = charset.substr(1, charset.size() - 2);
      }
    }
    at = next;
  }
  const auto name = Lower(charset);
  if (name.empty() || name == "utf-8" || name == "utf8") return std::string(body);

  UErrorCode status = U_ZERO_ERROR;
  const auto length = static_cast<std::int32_t>(body.size());
  // The first call has no output buffer and only measures. It therefore reports an overflow, or
  // for an empty result a missing terminator, and both are reset below because ICU calls do
  // nothing when entered with a failure status.
  const std::int32_t needed =
      ucnv_convert("UTF-8", charset.c_str(), nullptr, 0, body.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING)
    status = U_ZERO_ERROR;
  if (U_FAILURE(status)) throw JsonError(std::string(kUnsupportedCharsetText));
  // One extra byte leaves room for the terminator that ICU writes; the resize at the end drops it
  // again.
  std::string text(static_cast<std::size_t>(needed) + 1, '\0');
  ucnv_convert("UTF-8", charset.c_str(), text.data(), needed + 1, body.data(), length, &status);
  if (U_FAILURE(status)) throw JsonError(std::string(kUnsupportedCharsetText));
  text.resize(static_cast<std::size_t>(needed));
  return text;
}

}  // namespace Velarn::Core
