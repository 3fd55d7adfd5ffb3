#include "status/window_policy.h"

namespace Velarn::Status {

void WindowPolicy::KeepWindows() {
  for (const auto window : windows_.Windows()) {
    const WindowState state = windows_.State(window);
    if (state.ordinary && !state.has_proxy) windows_.InstallProxy(window);
  }
}

void WindowPolicy::SetTray(bool present) {
  // Only a change from present to absent counts, so a first call with false does nothing.
  const bool left = tray_ && !present;
  tray_ = present;
  if (!left) return;
  windows_.SetActivationPolicy(ActivationPolicy::kRegular);
  for (const auto window : windows_.Windows()) {
    const WindowState state = windows_.State(window);
    if (state.ordinary && state.has_proxy && !state.visible) windows_.ShowMiniaturized(window);
  }
}

void WindowPolicy::Closed(IWindowSystem::Window window) {
  if (tray_) {
    HideWindow(window);
  } else if (!quit_ || !quit_()) {
    if (!windows_.State(window).miniaturized) windows_.Miniaturize(window);
  }
}

void WindowPolicy::Iconified(IWindowSystem::Window window, IWindowSystem::Stamp stamp) {
  // Sent before the display served the Open: the minimise came first, and the Open's de-iconify
  // follows it.
  if (stamp < opened_at_) return;
  if (tray_) HideWindow(window);
}

void WindowPolicy::HideWindow(IWindowSystem::Window window) {
  windows_.OrderOut(window);
  bool any_visible = false;
  for (const auto other : windows_.Windows()) {
    const WindowState state = windows_.State(other);
    if (state.ordinary && state.visible && !state.miniaturized) any_visible = true;
  }
  if (!any_visible) windows_.SetActivationPolicy(ActivationPolicy::kAccessory);
}

void WindowPolicy::Open() {
  opened_at_ = windows_.Now();
  windows_.SetActivationPolicy(ActivationPolicy::kRegular);
  windows_.Activate();
  for (const auto window : windows_.Windows()) {
    const WindowState state = windows_.State(window);
    if (state.miniaturized) windows_.Deminiaturize(window);
    // Ordinary windows come back shown, dialogs only while they are shown: one its owner hid (an
    // answered panel) stays hidden, since only its owner knows whether anything still waits for it.
    if (state.can_become_key && (state.ordinary || state.visible)) {
      windows_.MakeKeyAndOrderFront(window);
    }
  }
}

void WindowPolicy::Restore() {
  for (const auto window : windows_.Windows()) {
    if (windows_.State(window).has_proxy) windows_.RemoveProxy(window);
  }
}

}  // namespace Velarn::Status
