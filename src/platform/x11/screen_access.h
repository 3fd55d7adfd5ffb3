// The permission checks that decide whether this machine may share its screen and apply a viewer's
// input. On X11 there are no per-application permissions: capture needs a reachable display whose
// root window can be read, input needs the XTEST extension.
#pragma once

namespace Velarn::Platform::X11 {

class IScreenAccess {
 public:
  virtual ~IScreenAccess() = default;
  // Whether the desktop session is a Wayland one. Its X display, if any, is XWayland's: it answers and
  // its root can be read, but it shows only X programs and takes input for them only, so a viewer would
  // see a black or partial screen.
  [[nodiscard]] virtual bool WaylandSession() = 0;
  // Whether a display is reachable at all (no user interaction, no side effect).
  [[nodiscard]] virtual bool DisplayReachable() = 0;
  // Whether the screen can be captured now (no user interaction, no side effect); never in a Wayland
  // session.
  [[nodiscard]] virtual bool Preflight() = 0;
  // Asks the system for capture access after a failed preflight. X11 has nothing to ask.
  virtual void Request() = 0;
  // Whether input events can be injected now; no prompt.
  [[nodiscard]] virtual bool InputTrusted() = 0;
};

// The checks against the display that DISPLAY names; each opens a short-lived connection of its
// own.
class DisplayAccess final : public IScreenAccess {
 public:
  // From the session's environment: XDG_SESSION_TYPE is "wayland", or WAYLAND_DISPLAY names a display.
  bool WaylandSession() override;
  bool DisplayReachable() override;
  bool Preflight() override;
  void Request() override {}
  bool InputTrusted() override;
};

}  // namespace Velarn::Platform::X11
