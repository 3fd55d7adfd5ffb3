// Whether a tray shows status items in this session: a status-notifier host owns the watcher's name
// on the session bus. Without a session bus there is none. Main thread only.
#pragma once

#include <functional>

namespace Velarn::Status {

// Calls `changed` with whether a tray is there now, and again whenever that changes, on the main
// thread for the life of the process. Once per process; later calls do nothing.
void FollowTray(std::function<void(bool present)> changed);

}  // namespace Velarn::Status
