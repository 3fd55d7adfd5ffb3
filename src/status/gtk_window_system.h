// The application's GTK windows as the window policy sees them. A proxy is a pair of signal
// handlers on a window (close and iconify) that hand the window to the policy instead. On X11 a
// notice is stamped with the serial of the event it came from, and Now() is the serial of the next
// request. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "status/window_policy.h"

namespace Velarn::Status {

class GtkWindowSystem final : public IWindowSystem {
 public:
  // `closed` runs when closing a proxied window is asked for, `iconified` when the display reports
  // one iconified.
  GtkWindowSystem(std::function<void(Window)> closed, std::function<void(Window, Stamp)> iconified)
      : closed_(std::move(closed)), iconified_(std::move(iconified)) {}

  Stamp Now() override;
  std::vector<Window> Windows() override;
  WindowState State(Window window) override;
  void InstallProxy(Window window) override;
  void RemoveProxy(Window window) override;
  void OrderOut(Window window) override;
  void Miniaturize(Window window) override;
  void Deminiaturize(Window window) override;
  void ShowMiniaturized(Window window) override;
  void MakeKeyAndOrderFront(Window window) override;
  // Accessory keeps the application's windows out of the taskbar, the nearest thing to leaving the
  // Dock.
  void SetActivationPolicy(ActivationPolicy policy) override;
  void Activate() override {}

  ActivationPolicy policy() const { return policy_; }

 private:
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean OnWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer self);

  std::function<void(Window)> closed_;
  std::function<void(Window, Stamp)> iconified_;
  ActivationPolicy policy_ = ActivationPolicy::kRegular;
};

}  // namespace Velarn::Status
