// The one check of a relay address that a user typed, and the way from it to the relay's WebSocket address.
#pragma once

#include <string>
#include <string_view>

#include "core/wire/shared_constants.h"

namespace Velarn::Core {

// Shared with the page's script module, which checks typed addresses the same way.
inline constexpr std::string_view kBadRelayText = Shared::kBadRelayText;

// The relay's WebSocket address for `relay` (https -> wss, http -> ws, same host and port, the WebSocket
// path). The address must be absolute http(s) with the bare root path and no user information, query or
// fragment; http only for a loopback host. Raises InvalidArgumentError with kBadRelayText otherwise.
std::string RelayUri(std::string_view relay);

// True for the name localhost, an IPv4 address in 127.0.0.0/8 and the IPv6 address ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace Velarn::Core
