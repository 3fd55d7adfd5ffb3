// The host session's visible state as the page receives it: one JSON object with the members of the
// page's AgentState, and the file transfer's state when there is a transfer.
#pragma once

#include <cstdint>

#include <boost/json/object.hpp>

#include "core/host/agent_client.h"

namespace Velarn::Core {
class FileTransfer;
}

namespace Velarn::App::Bridge {

// `files` may be null (no connection yet). `sequence` orders the states a page receives.
boost::json::object AgentStateJson(const Core::AgentSnapshot& snapshot, const Core::FileTransfer* files,
                                   std::uint64_t sequence);

}  // namespace Velarn::App::Bridge
