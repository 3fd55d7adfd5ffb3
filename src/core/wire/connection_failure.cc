#include "core/wire/connection_failure.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "core/base/errors.h"
#include "core/wire/connection_texts.h"

namespace Velarn::Core {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

bool NameNotFound(const boost::system::error_code& error) {
  return error == asio::error::host_not_found || error == asio::error::host_not_found_try_again ||
         error == asio::error::no_data || error == asio::error::no_recovery ||
         error == asio::error::service_not_found;
}

bool Ended(const boost::system::error_code& error) {
  return error == asio::error::eof || error == beast::http::error::end_of_stream ||
         error == asio::error::connection_reset || error == asio::error::connection_aborted ||
         error == asio::error::broken_pipe || error == asio::ssl::error::stream_truncated ||
         error == beast::websocket::error::closed;
}

std::string_view Sentence(const boost::system::error_code& error, ConnectionStage stage,
                          long verify_result) {
  using namespace ConnectionTexts;
  const bool opening = stage == ConnectionStage::kOpening;
  if (NameNotFound(error)) return kNameNotFound;
  if (Ended(error)) return kLost;
  if (error.category() == asio::error::get_ssl_category()) {
    if (!opening) return kLost;
    const bool refused =
        verify_result != X509_V_OK || ERR_GET_REASON(static_cast<unsigned long>(error.value())) ==
                                          SSL_R_CERTIFICATE_VERIFY_FAILED;
    return refused ? kCertificateRefused : kSecureFailed;
  }
  if (error.category() ==
      beast::http::make_error_code(beast::http::error::end_of_stream).category()) {
    return kNotWebReply;
  }
  if (error.category() ==
      beast::websocket::make_error_code(beast::websocket::error::closed).category()) {
    return opening ? kDeclined : kLost;
  }
  if (error == beast::error::timeout) return opening ? kNoAnswer : kLost;
  return opening ? kUnreachable : kLost;
}

}  // namespace

std::string WithDetail(std::string_view sentence, std::string_view detail) {
  while (!detail.empty() && (detail.back() == '.' || detail.back() == ' ')) detail.remove_suffix(1);
  if (detail.empty()) return std::string(sentence);
  if (sentence.ends_with('.')) sentence.remove_suffix(1);
  return std::string(sentence) + " (" + std::string(detail) + ").";
}

std::string DescribeConnectionFailure(const boost::system::error_code& error, ConnectionStage stage,
                                      long verify_result) {
  const auto sentence = Sentence(error, stage, verify_result);
  // Where the library's own words say nothing more, or less than what is known here, they are left
  // out or replaced.
  if (sentence == ConnectionTexts::kNameNotFound) {
    if (error == asio::error::host_not_found) return std::string(sentence);
    if (error == asio::error::host_not_found_try_again) {
      return WithDetail(sentence, ConnectionTexts::kNameServiceSilent);
    }
  }
  // The verification's own reason ("hostname mismatch") says more than the handshake's "certificate
  // verify failed".
  if (sentence == ConnectionTexts::kCertificateRefused && verify_result != X509_V_OK) {
    return WithDetail(sentence, X509_verify_cert_error_string(verify_result));
  }
  if (error == beast::error::timeout && stage == ConnectionStage::kOpen) {
    return WithDetail(sentence, ConnectionTexts::kStoppedAnswering);
  }
  // TLS errors name their reason alone, without the library's name after it.
  if (error.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()))) {
      return WithDetail(sentence, reason);
    }
  }
  return WithDetail(sentence, error.message());
}

void ThrowStopped(const CancellationToken& token, std::string_view timed_out_text) {
  if (token.IsTimedOut()) throw TimeoutError(std::string(timed_out_text));
  throw OperationCanceledError();
}

}  // namespace Velarn::Core
