// One copy of the application per session: the first copy owns a well-known name on the session bus
// and answers Open there; a later copy asks it to come forward instead of showing its own status
// item. Main thread only.
#pragma once

#include <functional>

namespace Velarn::Status {

enum class InstanceClaim {
  kFirst,         // this process owns the name (now or from an earlier claim)
  kOtherRunning,  // another process owns it
  kNoBus,         // no session bus: nothing to compare with, so this copy carries on
};

// Exports Open (running `open` on the main thread) once per process, then asks for the name.
InstanceClaim ClaimInstance(std::function<void()> open);

// Asks the owner of the name to bring its windows forward; waits a bounded time for the answer.
bool AskOtherToOpen();

}  // namespace Velarn::Status
