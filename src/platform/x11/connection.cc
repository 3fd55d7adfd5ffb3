#include "platform/x11/connection.h"

#include <mutex>
#include <unordered_map>

#include "core/base/errors.h"

// X11 headers last: their macros (Status, None, Bool) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

namespace Velarn::Platform::X11 {

namespace {

// Xlib's error handlers are process-wide. Ours answers for the displays that Connections own and
// hands every other display to the handler that was installed before, so a toolkit in the same
// process keeps its own error handling.
struct Registry {
  std::mutex mutex;
  std::unordered_map<Display*, Connection*> connections;
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io = nullptr;

  Connection* Find(Display* display) {
    std::lock_guard lock(mutex);
    const auto it = connections.find(display);
    return it == connections.end() ? nullptr : it->second;
  }
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

int OnError(Display* display, XErrorEvent* event) {
  auto& registry = TheRegistry();
  if (auto* connection = registry.Find(display)) {
    connection->RecordError();
    return 0;
  }
  return registry.previous_error ? registry.previous_error(display, event) : 0;
}

int OnIoError(Display* display) {
  auto& registry = TheRegistry();
  if (auto* connection = registry.Find(display)) {
    connection->MarkLost();
    return 0;
  }
  return registry.previous_io ? registry.previous_io(display) : 0;
}

// Called after the I/O error handler in place of exit(): returning leaves the display marked dead,
// and Xlib refuses further traffic on it.
void OnIoErrorExit(Display* display, void* /*data*/) {
  if (auto* connection = TheRegistry().Find(display)) connection->MarkLost();
}

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& registry = TheRegistry();
    registry.previous_error = XSetErrorHandler(OnError);
    registry.previous_io = XSetIOErrorHandler(OnIoError);
  });
}

}  // namespace

std::unique_ptr<Connection> Connection::Open() {
  InstallHandlers();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(XDisplay* display) : display_(display) {
  {
    auto& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.connections[display_] = this;
  }
  XSetIOErrorExitHandler(display_, OnIoErrorExit, nullptr);
}

Connection::~Connection() {
  // Still registered while closing, so errors of the final round trip land here; afterwards the entry
  // goes only if it is still ours (another thread may have been handed the same address meanwhile).
  XCloseDisplay(display_);
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.connections.find(display_);
  if (it != registry.connections.end() && it->second == this) registry.connections.erase(it);
}

int Connection::Screen() const { return DefaultScreen(display_); }

unsigned long Connection::Root() const { return RootWindow(display_, Screen()); }

bool Connection::Sync() {
  if (Lost()) return false;
  XSync(display_, False);
  return !failed_.exchange(false) && !Lost();
}

bool Connection::HasExtension(const char* name) const {
  if (lost_.load()) return false;
  int opcode = 0;
  int event = 0;
  int error = 0;
  return XQueryExtension(display_, name, &opcode, &event, &error) == True;
}

Rect Connection::MainDisplayBounds() {
  if (Lost()) throw Core::IoError("The X display connection was lost.");
  if (!main_display_) {
    main_display_.emplace(XGetXCBConnection(display_), static_cast<std::uint32_t>(Root()),
                          DisplayWidth(display_, Screen()), DisplayHeight(display_, Screen()));
    // Asked before the first read, so every change after that read is reported.
    int error_base = 0;
    if (XRRQueryExtension(display_, &randr_event_base_, &error_base)) {
      XRRSelectInput(display_, Root(),
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    } else {
      randr_event_base_ = -1;
    }
  }
  // Whatever the server sent so far is taken in without waiting; nothing else on this connection
  // reads events, so all of them go (a keymap change notice among them).
  bool changed = randr_event_base_ < 0;
  while (XEventsQueued(display_, QueuedAfterReading) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type >= randr_event_base_ && event.type <= randr_event_base_ + RRNotify) changed = true;
  }
  if (Lost()) throw Core::IoError("The X display connection was lost.");
  if (main_bounds_ && !changed) return *main_bounds_;
  main_bounds_.reset();
  try {
    const Rect bounds = main_display_->Read();
    main_bounds_ = bounds;
    return bounds;
  } catch (const Core::IoError&) {
    MarkLost();
    throw;
  }
}

}  // namespace Velarn::Platform::X11
