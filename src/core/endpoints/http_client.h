// The small HTTPS client of the relay's web endpoints (sign-in, sign-out, the release manifest).
// One request per connection, nothing pooled, and every limit is the caller's: a time limit over
// the whole operation (redirects and body included), a cap on the body read before anything is
// buffered past it, and a redirect policy that never leaves the first address's origin.
//
// TLS always verifies the peer's certificate chain and host name and sends SNI; plain http is
// accepted only for loopback hosts, as the relay address check allows. Runs on the caller's
// executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async.h"
#include "core/base/timings.h"

namespace Velarn::Core {

// The settings of the relay's web requests that a caller (a test, the run script) may change.
struct WebRequestSettings {
  // The limit of one whole request: connection, TLS, redirects, header and body.
  std::chrono::milliseconds time_limit = Timings::Default().web_request_limit;
  // Extra PEM certificates to trust besides the system's. Verification itself is always on.
  std::optional<std::string> extra_ca_file;
};

enum class RedirectPolicy {
  kNone,        // a redirect is a reply like any other
  kSameOrigin,  // followed while it stays on the first address's scheme, host and port
};

// When the reply body is read.
enum class BodyPolicy {
  kAlways,     // the whole reply is read before it is returned
  kOnSuccess,  // only for a 2xx status; otherwise the body is left unread
  kNever,      // the header alone
};

struct HttpClientOptions {
  WebRequestSettings settings;
  RedirectPolicy redirects = RedirectPolicy::kNone;
};

struct HttpRequestMessage {
  std::string method = "GET";
  std::string uri;
  // A body goes with a request only when it has a media type.
  std::string content_type;
  std::string body;
  BodyPolicy read_body = BodyPolicy::kAlways;
  // The most body bytes read. A longer body, declared or as it arrives, is not read on: the reply
  // comes back with `body_too_large` set and an empty body.
  std::size_t body_limit = 1024 * 1024;
};

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::optional<std::uint64_t> content_length;
  std::string location;
  std::string body;
  bool body_read = false;
  bool body_too_large = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  // Sends `request` and yields the final reply, whatever its status. Raises HttpRequestError when
  // there is no connection, name resolution or TLS fails or the reply is not HTTP;
  // InvalidArgumentError for an address that is not http(s) or plain http to another computer; the
  // cancellation error when `token` is cancelled, and TimeoutError when the time limit passes
  // first.
  [[nodiscard]] Task<HttpReply> Send(HttpRequestMessage request, CancellationToken token) const;

  [[nodiscard]] const HttpClientOptions& Options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// The status error of a relay's web endpoint for `status` (any reply outside 200 to 299).
[[noreturn]] void ThrowHttpStatus(int status);
inline bool IsSuccessStatus(int status) { return status >= 200 && status <= 299; }

// The body as UTF-8, decoded by the charset that `content_type` declares (UTF-8 when it declares
// none). Raises JsonError for a charset that cannot be decoded.
std::string DecodeBodyText(std::string_view content_type, std::string_view body);

}  // namespace Velarn::Core
