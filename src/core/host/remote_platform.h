// The host machine's desktop services as the host session sees them. The session calls nothing else of the
// machine; the desktop platform implements this for a real display, ViewerOnlyPlatform for a machine that
// cannot host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async.h"
#include "core/wire/message.h"

namespace Velarn::Core {

using Frame = std::vector<std::uint8_t>;

class IRemotePlatform {
 public:
  virtual ~IRemotePlatform() = default;

  // Whether this machine can share its screen; Connect refuses to start when it cannot.
  [[nodiscard]] virtual bool CanHost() const = 0;
  // Whether this machine can apply a viewer's input; sent with the registration.
  [[nodiscard]] virtual bool CanControl() const = 0;
  // A short text about the platform, shown to the user; also the message when hosting is not supported.
  [[nodiscard]] virtual std::string Description() const = 0;

  // Makes capture (and input, when `control`) possible now. Any error refuses the viewer and its message is
  // shown to the user. The error may be raised by the call itself or by the returned operation.
  virtual Task<void> Prepare(bool control, CancellationToken token) = 0;
  // One encoded frame, or none (nullopt or empty) for no frame this time. Never called twice at once, but
  // may run while Input runs.
  virtual Task<std::optional<Frame>> Capture(CancellationToken token) = 0;
  // Applies one input message that already passed the input rules.
  virtual Task<void> Input(Message message, CancellationToken token) = 0;
  // Ends whatever Prepare began. Callable any number of times, also without Prepare.
  virtual Task<void> Stop() = 0;
};

// The platform of a program that only views: it can neither host nor be controlled.
class ViewerOnlyPlatform final : public IRemotePlatform {
 public:
  static constexpr const char* kViewerOnlyDescription = "This device can only view other devices.";

  [[nodiscard]] bool CanHost() const override { return false; }
  [[nodiscard]] bool CanControl() const override { return false; }
  [[nodiscard]] std::string Description() const override { return kViewerOnlyDescription; }
  // Fails from the call itself, before any operation exists.
  Task<void> Prepare(bool control, CancellationToken token) override;
  Task<std::optional<Frame>> Capture(CancellationToken token) override;
  Task<void> Input(Message message, CancellationToken token) override;
  Task<void> Stop() override;
};

}  // namespace Velarn::Core
