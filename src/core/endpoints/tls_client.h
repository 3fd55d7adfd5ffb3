// Client-side TLS settings shared by the WebSocket transport and the HTTPS client: the peer's
// certificate chain is always verified (system CAs, plus an extra CA file that tests use) and so is
// its host name, and SNI is sent for host names. There is deliberately no way to turn verification
// off.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <optional>
#include <string>

namespace Velarn::Core {

// A client context that verifies peers against the system's CAs and `extra_ca_file` (PEM) when
// given. Raises boost::system::system_error when the extra file cannot be read.
boost::asio::ssl::context MakeTlsClientContext(const std::optional<std::string>& extra_ca_file);

// Sends SNI for `host` (a DNS name; IP addresses carry no SNI) and verifies the peer's certificate
// against it (an IP address is matched against the certificate's IP entries). `host` is the bare
// host, without brackets. The name is checked as part of the chain's verification, so a mismatch is
// that verification's own result ("hostname mismatch"), which the failure's text can name. Returns
// false when SNI or the expected name cannot be set.
template <typename TlsStream>
bool ExpectServerName(TlsStream& stream, const std::string& host, bool is_dns_name) {
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* expected = SSL_get0_param(ssl);
  if (!is_dns_name) return X509_VERIFY_PARAM_set1_ip_asc(expected, host.c_str()) == 1;
  return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(host.c_str())) == 1 &&
         X509_VERIFY_PARAM_set1_host(expected, host.c_str(), host.size()) == 1;
}

}  // namespace Velarn::Core
