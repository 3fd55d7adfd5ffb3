// The fixed texts of failures on the way to the relay, for its WebSocket and its web endpoints
// alike. Each is a sentence that stands alone; where the network library knows more, its words
// follow in parentheses ("The relay cannot be reached (Connection refused).").
#pragma once

#include <string_view>

namespace Velarn::Core::ConnectionTexts {

// No connection could be made: nobody answers at the relay's address, or the network is down.
inline constexpr std::string_view kUnreachable = "The relay cannot be reached.";
// The relay's name does not resolve to an address.
inline constexpr std::string_view kNameNotFound = "The relay's address cannot be found.";
// The relay's certificate failed verification (its authority, its dates or its names).
inline constexpr std::string_view kCertificateRefused = "The relay's certificate was refused.";
// Any other failure of the TLS handshake.
inline constexpr std::string_view kSecureFailed =
    "A secure connection to the relay could not be made.";
// The relay answered the WebSocket handshake with something other than an upgrade.
inline constexpr std::string_view kDeclined = "The relay refused the connection.";
// The relay's answer is not HTTP.
inline constexpr std::string_view kNotWebReply = "The relay's answer is not a valid web reply.";
// An established connection ended without a close (reset, end of stream, no answer to keep-alive
// pings).
inline constexpr std::string_view kLost = "The connection to the relay was lost.";
// The relay took longer than the time limit to connect or to answer.
inline constexpr std::string_view kNoAnswer = "The relay did not answer in time.";
// A send could not finish within its time limit (the relay does not read).
inline constexpr std::string_view kSendTooSlow = "The relay did not take what was sent in time.";
// A send or receive on a connection that is already closed.
inline constexpr std::string_view kNotOpen = "The connection to the relay is not open.";
// Details of this program's own where the library's words say less.
inline constexpr std::string_view kNameServiceSilent = "the name service did not answer";
inline constexpr std::string_view kStoppedAnswering = "the relay stopped answering";
// The extra certificate file that a test or the run script names cannot be read.
inline constexpr std::string_view kTrustFileUnreadable =
    "The trusted certificate file cannot be read.";
// The address cannot be used as given.
inline constexpr std::string_view kBadWebSocketAddress =
    "The relay's WebSocket address is not valid.";
inline constexpr std::string_view kServerNameUnset = "The relay's name cannot be set for TLS.";

}  // namespace Velarn::Core::ConnectionTexts
