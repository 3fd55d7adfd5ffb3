/*
 * Refuses to prepare by throwing from the plain call, as Prepare is no coroutine, while capture,
 * input and stop complete without doing anything.
 */
#include "core/host/remote_platform.h"

namespace Velarn::Core {

Task<void> ViewerOnlyPlatform::Prepare(bool /*control*/, CancellationToken /*token*/) {
  throw NotSupportedError(kViewerOnlyDescription);
}

Task<std::optional<Frame>> ViewerOnlyPlatform::Capture(CancellationToken /*token*/) {
  co_return std::nullopt;
}

Task<void> ViewerOnlyPlatform::Input(Message /*message*/, CancellationToken /*token*/) { co_return; }

Task<void> ViewerOnlyPlatform::Stop() { co_return; }

}  // namespace Velarn::Core
