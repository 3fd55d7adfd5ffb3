/*
 * Builds the client context, with TLS 1.2 as the lowest version; the host name check is added per
 * stream by ExpectServerName.
 */
#include "core/endpoints/tls_client.h"

namespace Velarn::Core {

namespace ssl = boost::asio::ssl;

ssl::context MakeTlsClientContext(const std::optional<std::string>& extra_ca_file) {
  ssl::context context(ssl::context::tls_client);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context.set_default_verify_paths();
  // The extra file adds to the system's CAs and does not replace them.
  if (extra_ca_file) context.load_verify_file(*extra_ca_file);
  context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  return context;
}

}  // namespace Velarn::Core
