// Looking up the relay's name. The system's resolver runs a lookup to its end whatever happens
// (closing a socket or cancelling the resolver does not stop it), and a name server that does not
// answer holds it for longer than any time limit of ours, so the lookup is raced against the
// caller's token instead.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "core/base/async.h"

namespace Velarn::Core {

// The addresses of `host` for `port`. The library's error when the lookup fails; the token's
// cancellation error, at once, when `token` is cancelled first (the lookup then ends unheard).
Task<boost::asio::ip::tcp::resolver::results_type> LookUpName(std::string host, std::string port,
                                                              CancellationToken token);

}  // namespace Velarn::Core
