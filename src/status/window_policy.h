// Keeps the application alive in the status item: ordinary windows are hidden instead of closed or
// iconified, and when none stays visible the application leaves the taskbar until it is opened
// again. That holds while a tray shows the status item. Without one a hidden window could never
// come back and nothing but the window could quit: closing a window then asks for the orderly quit
// (as the status menu's quit item does), and an iconified window stays iconified on the taskbar.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace Velarn::Status {

// Regular: the application shows in the taskbar. Accessory: it runs from the status item alone.
enum class ActivationPolicy { kRegular, kAccessory };

struct WindowState {
  bool ordinary = false;  // a normal top-level window that can take focus (no dialog, no popup)
  bool can_become_key = false;  // can take the keyboard focus (dialogs included)
  bool visible = false;
  bool miniaturized = false;
  bool has_proxy = false;  // already hides instead of closing
};

class IWindowSystem {
 public:
  using Window = std::uintptr_t;
  // A point in the order in which the display hears the application and sends it notices.
  using Stamp = std::uint64_t;
  virtual ~IWindowSystem() = default;
  // The point of the next request: a notice stamped before it was sent before the display served
  // anything the application asks for from now on.
  virtual Stamp Now() = 0;
  // Every window of the application, in the application's window order.
  virtual std::vector<Window> Windows() = 0;
  virtual WindowState State(Window window) = 0;
  // Makes closing `window` call WindowPolicy::Closed instead, and reports each time it is iconified
  // to WindowPolicy::Iconified, stamped with the point at which the display sent that notice.
  virtual void InstallProxy(Window window) = 0;
  // Gives `window` its own close and iconify behaviour back.
  virtual void RemoveProxy(Window window) = 0;
  virtual void OrderOut(Window window) = 0;
  virtual void Miniaturize(Window window) = 0;
  virtual void Deminiaturize(Window window) = 0;
  // Shows a hidden window iconified: back on the taskbar without coming to the front.
  virtual void ShowMiniaturized(Window window) = 0;
  virtual void MakeKeyAndOrderFront(Window window) = 0;
  virtual void SetActivationPolicy(ActivationPolicy policy) = 0;
  virtual void Activate() = 0;
};

class WindowPolicy {
 public:
  // `quit` asks for the orderly quit and says whether anyone took the request (the status item may
  // not exist yet).
  explicit WindowPolicy(IWindowSystem& windows, std::function<bool()> quit = nullptr)
      : windows_(windows), quit_(std::move(quit)) {}

  // Whether a tray shows the status item. None is assumed until told.
  [[nodiscard]] bool tray() const { return tray_; }
  // The tray came or went. When it goes, windows hidden in it come back iconified and the
  // application returns to the taskbar, where they can be reached again.
  void SetTray(bool present);

  // Gives every ordinary window without one a proxy.
  void KeepWindows();
  // Closing a proxied window was asked for. With a tray: it is hidden. Without: the orderly quit is
  // asked for and the window stays as it is meanwhile; when nobody takes the request, it is
  // iconified.
  void Closed(IWindowSystem::Window window);
  // The display reports a proxied window iconified, in a notice sent at `stamp`. A notice sent
  // before the last Open asked for its windows is stale: what the Open asked for stands. Otherwise,
  // with a tray, the window is hidden; without, it stays iconified on the taskbar.
  void Iconified(IWindowSystem::Window window, IWindowSystem::Stamp stamp);
  // Back to the taskbar; every window de-iconified, and the focusable ones shown and brought
  // forward.
  void Open();
  // Every proxied window gets its own behaviour back; shown and hidden windows stay as they are.
  void Restore();

 private:
  // Hides a window into the tray, and leaves the taskbar when no ordinary window is visible any
  // more.
  void HideWindow(IWindowSystem::Window window);

  IWindowSystem& windows_;
  std::function<bool()> quit_;
  bool tray_ = false;
  IWindowSystem::Stamp opened_at_ = 0;  // where the last Open began
};

}  // namespace Velarn::Status
