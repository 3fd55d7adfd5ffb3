#include "platform/x11/screen_access.h"

#include <cstdlib>
#include <string_view>

#include "core/base/errors.h"
#include "platform/x11/connection.h"

// X11 headers last: their macros (Status, None, Bool) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace Velarn::Platform::X11 {

bool DisplayAccess::WaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type != nullptr && std::string_view(type) == "wayland") || (display != nullptr && *display != '\0');
}

bool DisplayAccess::DisplayReachable() { return Connection::Open() != nullptr; }

bool DisplayAccess::Preflight() {
  if (WaylandSession()) return false;
  auto connection = Connection::Open();
  if (!connection) return false;
  // Reading one pixel of the main display proves the root window is readable by this client (an X
  // server with a security policy refuses untrusted clients here).
  Rect bounds;
  try {
    bounds = connection->MainDisplayBounds();
  } catch (const Core::Error&) {
    return false;
  }
  XImage* image = XGetImage(connection->Get(), connection->Root(), static_cast<int>(bounds.X),
                            static_cast<int>(bounds.Y), 1, 1, AllPlanes, ZPixmap);
  const bool readable = connection->Sync() && image != nullptr;
  if (image) XDestroyImage(image);
  return readable;
}

bool DisplayAccess::InputTrusted() {
  auto connection = Connection::Open();
  if (!connection) return false;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  return XTestQueryExtension(connection->Get(), &event_base, &error_base, &major, &minor) == True;
}

}  // namespace Velarn::Platform::X11
