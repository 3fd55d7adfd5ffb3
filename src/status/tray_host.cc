#include "status/tray_host.h"

#include <gio/gio.h>

#include <string>

#include "status/status_texts.h"

namespace Velarn::Status {
namespace {

constexpr int kCallTimeoutMs = 5000;

std::function<void(bool)>& Changed() {
  static std::function<void(bool)> changed;
  return changed;
}

void OnAppeared(GDBusConnection* /*bus*/, const gchar* /*name*/, const gchar* /*owner*/,
                gpointer /*data*/) {
  Changed()(true);
}

void OnVanished(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer /*data*/) {
  Changed()(false);
}

}  // namespace

void FollowTray(std::function<void(bool present)> changed) {
  static bool following = false;
  if (following) return;
  following = true;
  Changed() = std::move(changed);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    Changed()(false);
    return;
  }
  const std::string name(kTrayWatcherName);
  // Asked at once, so that a window closed right after the start already meets the right policy;
  // the watch's own first answer comes on a later turn of the main loop.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  } else {
    g_error_free(error);
  }
  Changed()(owned != FALSE);
  // The watch keeps its own reference to the connection.
  g_bus_watch_name_on_connection(bus, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, OnAppeared,
                                 OnVanished, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace Velarn::Status
