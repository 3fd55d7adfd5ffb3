// Every time-out and period of the core in one value. The defaults are the production figures; tests shrink
// them instead of waiting.
#pragma once

#include <chrono>

namespace Velarn::Core {

struct Timings {
  using Duration = std::chrono::milliseconds;

  Duration send_limit{5000};            // one send on a socket, gate wait included
  Duration connect_limit{15000};        // one connection attempt, WebSocket handshake included
  Duration registration_deadline{15000};
  Duration link_reply_limit{15000};     // a web device link's reply
  Duration web_request_limit{15000};    // sign-in, sign-out and release checks
  Duration history_limit{15000};        // the whole device-history operation
  Duration keep_alive_interval{20000};  // WebSocket pings
  Duration keep_alive_timeout{20000};   // no pong within this ends the connection
  Duration poll_step{100};              // background mode's check for a changed token
  Duration backoff_first{2000};
  Duration backoff_max{30000};
  Duration frame_period{333};
  Duration history_poll{30000};
  Duration drag_step{15};               // the pause between the steps of a drag

  static const Timings& Default() {
    static const Timings kDefault{};
    return kDefault;
  }
};

}  // namespace Velarn::Core
