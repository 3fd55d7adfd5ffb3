#include <gdk/gdkx.h>
// Xlib names a type Status, which is also this namespace's name.
#undef Status

#include "status/x11_event_order.h"

namespace Velarn::Status {
namespace {

std::uint64_t g_last_event_serial = 0;  // main thread only

// Runs for every event before the toolkit turns it into its own; a notice the toolkit derives from
// it is delivered before the next event is read.
GdkFilterReturn NoteSerial(GdkXEvent* event, GdkEvent* /*translated*/, gpointer /*data*/) {
  g_last_event_serial = static_cast<XEvent*>(event)->xany.serial;
  return GDK_FILTER_CONTINUE;
}

Display* XDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display) ? GDK_DISPLAY_XDISPLAY(display)
                                                           : nullptr;
}

}  // namespace

void FollowEventOrder() {
  static bool following = false;
  if (following || XDisplay() == nullptr) return;
  following = true;
  gdk_window_add_filter(nullptr, NoteSerial, nullptr);
}

std::uint64_t LastEventSerial() { return g_last_event_serial; }

std::uint64_t NextRequestSerial() {
  Display* display = XDisplay();
  return display != nullptr ? XNextRequest(display) : 0;
}

}  // namespace Velarn::Status
