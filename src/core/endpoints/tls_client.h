// Client-side TLS settings shared by the WebSocket transport and the HTTPS client: the peer's
// certificate chain is always verified (system CAs, plus an extra CA file that tests use) and so is
// its host name, and SNI is sent for host names. There is deliberately no way to turn verification
// off.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <optional>
#include <string>

namespace Velarn::Core {

// A client context that verifies peers against the system's CAs and `extra_ca_file` (PEM) when
// given. Raises boost::system::system_error when the extra file cannot be read.
boost::asio::ssl::context MakeTlsClientContext(const std::optional<std::string>& extra_ca_file);

// Sends SNI for `host` (a DNS name; IP addresses carry no SNI) and verifies the peer's certificate
// against it (an IP address is matched against the certificate's IP entries). `host` is the bare
// host, without brackets. Returns false when SNI cannot be set.
template <typename TlsStream>
bool ExpectServerName(TlsStream& stream, const std::string& host, bool is_dns_name) {
  if (is_dns_name && SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                              TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) != 1) {
    return false;
  }
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return true;
}

}  // namespace Velarn::Core
