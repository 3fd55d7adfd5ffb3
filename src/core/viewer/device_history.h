// The one-shot device-history request: over a WebSocket of its own, asks the relay for the devices that
// belong to an operator's token and returns them. One request, one reply, then the connection closes.
#pragma once

#include <string>
#include <string_view>

#include "core/base/async.h"
#include "core/base/timings.h"
#include "core/wire/message.h"
#include "core/wire/web_socket.h"

namespace Velarn::Core {

class DeviceHistory {
 public:
  static constexpr std::string_view kFailedText = "The relay did not return the device history.";
  static constexpr std::string_view kCloseDescription = "history received";

  // The devices of `token` (absent is sent as null) as the relay lists them: never absent, possibly empty.
  // The whole operation (connect, send, receive, close) is bounded by `timings.history_limit`.
  static Task<DeviceList> Get(std::string relay, OptionalText token, CancellationToken cancellation,
                              const Timings& timings = Timings::Default(), WebSocketOptions options = {});
};

}  // namespace Velarn::Core
