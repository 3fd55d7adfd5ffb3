/*
 * Lets one process hold a fixed session-bus name and lets other copies call its Open method.
 * ClaimInstance stores the handler, exports the object, then requests the name; AskOtherToOpen is
 * the calling side, for a copy whose claim found another owner. The handler, export flag and held
 * connection are statics without locks, so calls must stay on one thread. Open is answered only
 * while that thread's main loop runs.
 */
#include "status/single_instance.h"

#include <gio/gio.h>

#include <string>

#include "status/status_texts.h"

namespace Velarn::Status {
namespace {

constexpr int kCallTimeoutMs = 5000;
// This flag and the two reply codes below come from the D-Bus definition of RequestName. Without
// queueing, a losing copy cannot inherit the name later, when the owner exits.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

std::function<void()>& OpenHandler() {
  static std::function<void()> handler;
  return handler;
}

void OnMethodCall(GDBusConnection* /*connection*/, const gchar* /*sender*/, const gchar* /*path*/,
                  const gchar* /*interface*/, const gchar* method, GVariant* /*parameters*/,
                  GDBusMethodInvocation* invocation, gpointer /*data*/) {
  if (std::string_view(method) == kInstanceOpenMethod) {
    // An empty handler still gives a successful reply. The reply follows the handler, so a slow
    // one uses up the caller's 5000 ms.
    if (OpenHandler()) OpenHandler()();
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "Unknown method");
}

bool ExportOpen(GDBusConnection* connection) {
  // Set only after a successful registration, so a later claim retries a failed export.
  static bool exported = false;
  if (exported) return true;
  const std::string xml = "<node><interface name='" + std::string(kInstanceInterface) +
                          "'><method name='" + std::string(kInstanceOpenMethod) +
                          "'/></interface></node>";
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
  if (info == nullptr) {
    g_error_free(error);
    return false;
  }
  static const GDBusInterfaceVTable vtable = {OnMethodCall, nullptr, nullptr, {}};
  const std::string path(kInstanceObjectPath);
  const guint id = g_dbus_connection_register_object(connection, path.c_str(), info->interfaces[0],
                                                     &vtable, nullptr, nullptr, &error);
  g_dbus_node_info_unref(info);
  if (id == 0) {
    g_error_free(error);
    return false;
  }
  exported = true;
  return true;
}

GDBusConnection* SessionBus() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) g_error_free(error);
  return connection;
}

}  // namespace

InstanceClaim ClaimInstance(std::function<void()> open) {
  OpenHandler() = std::move(open);
  GDBusConnection* connection = SessionBus();
  if (connection == nullptr) return InstanceClaim::kNoBus;
  // Export first, so that a copy starting right after the name is taken already finds Open there.
  ExportOpen(connection);
  const std::string name(kInstanceBusName);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  // A failed or timed-out request counts as no bus, so this copy carries on rather than yield to
  // an unconfirmed owner.
  if (reply == nullptr) {
    g_object_unref(connection);
    g_error_free(error);
    return InstanceClaim::kNoBus;
  }
  // The name lives as long as the connection: it is held for the life of the process.
  static GDBusConnection* owner = nullptr;
  if (owner == nullptr) {
    owner = connection;
  } else {
    g_object_unref(connection);
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // A repeated claim by the owner gets 4 and is still kFirst; a name held by another process gives
  // 3, hence kOtherRunning.
  return result == kPrimaryOwner || result == kAlreadyOwner ? InstanceClaim::kFirst
                                                            : InstanceClaim::kOtherRunning;
}

// Blocks the calling thread. The owner must not call this on itself: the main loop that would
// answer is the one kept waiting.
bool AskOtherToOpen() {
  GDBusConnection* connection = SessionBus();
  if (connection == nullptr) return false;
  const std::string name(kInstanceBusName);
  const std::string path(kInstanceObjectPath);
  const std::string interface(kInstanceInterface);
  const std::string method(kInstanceOpenMethod);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, name.c_str(), path.c_str(), interface.c_str(), method.c_str(), nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_object_unref(connection);
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace Velarn::Status
