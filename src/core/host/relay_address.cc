/*
 * Checks a typed relay address and rewrites it as one normalized WebSocket address. RelayUri
 * parses the text, rejects unwanted parts, normalizes host and port and then joins the pieces.
 * Each rejection goes through BadRelay, so the user sees the same text whatever was wrong.
 * IsLoopbackHost decides whether unencrypted http is acceptable.
 */
#include "core/host/relay_address.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/base/errors.h"
#include "core/wire/shared_constants.h"

namespace Velarn::Core {

namespace urls = boost::urls;

namespace {

[[noreturn]] void BadRelay() { throw InvalidArgumentError(std::string(kBadRelayText)); }

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  const auto name = Lower(host);
  if (name == "localhost") return true;
  if (auto v4 = urls::parse_ipv4_address(name)) return (v4->to_uint() >> 24) == 127;
  std::string_view bare = name;
  // Brackets are removed because RelayUri passes IPv6 hosts as "[::1]"; the bare form works too.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (auto v6 = urls::parse_ipv6_address(bare)) return v6->is_loopback();
  return false;
}

std::string RelayUri(std::string_view relay) {
  auto parsed = urls::parse_uri(relay);
  if (!parsed) BadRelay();
  const auto& uri = *parsed;

  const auto scheme = Lower(uri.scheme());
  const bool secure = scheme == "https";
  if (!secure && scheme != "http") BadRelay();
  if (!uri.has_authority() || uri.encoded_host().empty()) BadRelay();
  if (!uri.encoded_userinfo().empty() || !uri.encoded_query().empty() || !uri.encoded_fragment().empty()) {
    BadRelay();
  }
  if (uri.encoded_path() != "/" && !uri.encoded_path().empty()) BadRelay();

  std::string host;
  switch (uri.host_type()) {
    case urls::host_type::ipv4:
      host = uri.host_ipv4_address().to_string();
      break;
    case urls::host_type::ipv6:
      // Canonical form, so every spelling of one address names one relay (and one device state file).
      host = "[" + uri.host_ipv6_address().to_string() + "]";
      break;
    case urls::host_type::name:
      host = Lower(uri.encoded_host());
      break;
    default:
      // BadRelay does not return, so host is set whenever the switch is left.
      BadRelay();
  }
  if (!secure && !IsLoopbackHost(host)) BadRelay();

  std::string port;
  if (uri.has_port()) {
    const auto text = uri.port();
    if (text.empty()) {
      // "host:" with an empty port means the default port.
    } else {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text must be digits: "80a" stops early, and 65536 is over the range.
      if (ec != std::errc() || end != text.data() + text.size() || value > 65535) BadRelay();
      const unsigned default_port = secure ? 443 : 80;
      // A default port is left out, so https with ":443" and without a port give the same address;
      // ":8443" is kept.
      if (value != default_port) port = ":" + std::to_string(value);
    }
  }
  return std::string(secure ? "wss://" : "ws://") + host + port + std::string(Shared::kWebSocketPath);
}

}  // namespace Velarn::Core
