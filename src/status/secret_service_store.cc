#include "status/secret_service_store.h"

#include <gio/gio.h>
// The path-level search (locked and unlocked items apart) is in the part of libsecret's API it marks unstable;
// it has been there unchanged since libsecret 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "status/status_texts.h"

namespace Velarn::Status {
namespace {

// The process-wide connection to the Secret Service; each call takes its own reference.
struct ServiceDeleter {
  void operator()(SecretService* service) const { g_object_unref(service); }
};
using Service = std::unique_ptr<SecretService, ServiceDeleter>;

Service Connect(int* status) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    *status = StatusFromError(error);
    if (error != nullptr) g_error_free(error);
  }
  return Service(service);
}

struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

struct AttributesHolder {
  std::string service{kLoginService};
  std::string account;
  Attributes table;
};

// The account must be UTF-8: the Secret Service refuses other attribute values.
bool MakeAttributes(std::string_view account, AttributesHolder& holder) {
  if (!g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr)) return false;
  holder.account.assign(account);
  holder.table.reset(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(holder.table.get(), const_cast<char*>("service"), holder.service.data());
  g_hash_table_insert(holder.table.get(), const_cast<char*>("account"), holder.account.data());
  return true;
}

// After a lookup or a removal found nothing: both unlock what they find, prompting the user, and come back
// empty when that fails (the prompt dismissed, or no prompter at all). An item that is there but stayed locked
// is not a missing one.
int LockedOrMissing(SecretService* service, AttributesHolder& attributes) {
  // The paths straight from the Secret Service: cached item objects may still carry an old locked state.
  GError* raw_error = nullptr;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  secret_service_search_for_dbus_paths_sync(service, nullptr, attributes.table.get(), nullptr, &unlocked,
                                            &locked, &raw_error);
  const Error error(raw_error);
  const bool any_locked = locked != nullptr && locked[0] != nullptr;
  g_strfreev(unlocked);
  g_strfreev(locked);
  if (error) return StatusFromError(error.get());
  return any_locked ? kStatusLocked : kStatusItemNotFound;
}

}  // namespace

int StatusFromError(const GError* error) {
  if (error == nullptr) return kStatusInternal;
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return kStatusLocked;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return kStatusNoSuchKeyring;
      case SECRET_ERROR_ALREADY_EXISTS:
        return kStatusDuplicateItem;
      default:
        return kStatusInternal;
    }
  }
  if (error->domain == G_IO_ERROR) {
    if (error->code == G_IO_ERROR_CANCELLED) return kStatusCancelled;
    // Anything else GIO reports here comes from reaching the bus (no address, no socket, refused).
    return kStatusNotAvailable;
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return kStatusNotAvailable;
      default:
        return kStatusInternal;
    }
  }
  return kStatusInternal;
}

int SecretServiceStore::Find(std::string_view account, SecretBytes* data) {
  AttributesHolder attributes;
  if (!MakeAttributes(account, attributes)) return kStatusInvalidArgument;
  int status = kStatusOk;
  const Service service = Connect(&status);
  if (!service) return status;
  // No schema: items carry the two attributes and nothing else, and are matched by them alone.
  GError* raw_error = nullptr;
  if (data == nullptr) {
    GList* items = secret_service_search_sync(service.get(), nullptr, attributes.table.get(),
                                              SECRET_SEARCH_NONE, nullptr, &raw_error);
    const Error error(raw_error);
    if (error) return StatusFromError(error.get());
    const bool found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return found ? kStatusOk : kStatusItemNotFound;
  }
  SecretValue* value = secret_service_lookup_sync(service.get(), nullptr, attributes.table.get(),
                                                  nullptr, &raw_error);
  const Error error(raw_error);
  if (error) return StatusFromError(error.get());
  if (value == nullptr) return LockedOrMissing(service.get(), attributes);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  data->Assign(bytes, length);
  secret_value_unref(value);
  return kStatusOk;
}

// The Secret Service replaces an item with the same attributes, so adding and changing are one
// call; there is still only one item per account.
int SecretServiceStore::Store(std::string_view account, std::string_view value) {
  AttributesHolder attributes;
  if (!MakeAttributes(account, attributes)) return kStatusInvalidArgument;
  int status = kStatusOk;
  const Service service = Connect(&status);
  if (!service) return status;
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GError* raw_error = nullptr;
  const std::string label(kLoginService);
  const gboolean stored = secret_service_store_sync(service.get(), nullptr, attributes.table.get(),
                                                    SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                    secret, nullptr, &raw_error);
  secret_value_unref(secret);
  const Error error(raw_error);
  if (error) return StatusFromError(error.get());
  return stored ? kStatusOk : kStatusInternal;
}

int SecretServiceStore::Add(std::string_view account, std::string_view value) {
  return Store(account, value);
}

int SecretServiceStore::Modify(std::string_view account, std::string_view value) {
  return Store(account, value);
}

int SecretServiceStore::Delete(std::string_view account) {
  AttributesHolder attributes;
  if (!MakeAttributes(account, attributes)) return kStatusInvalidArgument;
  int status = kStatusOk;
  const Service service = Connect(&status);
  if (!service) return status;
  GError* raw_error = nullptr;
  const gboolean removed = secret_service_clear_sync(service.get(), nullptr, attributes.table.get(),
                                                     nullptr, &raw_error);
  const Error error(raw_error);
  if (error) return StatusFromError(error.get());
  // Nothing removed: either nothing was there, or the item stayed locked (and so stays stored).
  return removed ? kStatusOk : LockedOrMissing(service.get(), attributes);
}

}  // namespace Velarn::Status
