// Where the application stands in the X server's order: every event carries the serial of the last
// request the server had served for this client when it sent the event, so an event with a serial
// below a request's was sent before that request was served. Main thread only; on a display other
// than X11 both serials stay 0.
#pragma once

#include <cstdint>

namespace Velarn::Status {

// Starts noting the serial of each event the toolkit reads from the default display. Once per
// process; later calls do nothing.
void FollowEventOrder();
// The serial of the event the toolkit read last.
std::uint64_t LastEventSerial();
// The serial the application's next request will carry.
std::uint64_t NextRequestSerial();

}  // namespace Velarn::Status
