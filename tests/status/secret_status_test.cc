/*
 * Pins the number StatusFromError gives for errors from GIO, D-Bus, libsecret and the key file
 * parser. One test maps single errors through a table, and the other compares the resulting
 * constants with those that already have a meaning for the reader.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "status/secret_service_store.h"

namespace Velarn::Status {
namespace {

// Codes are unique only within their domain: G_IO_ERROR_NOT_FOUND and SECRET_ERROR_PROTOCOL are
// both 1 but need different results, so the domain must be matched too.
TEST(StatusFromError, EveryKindOfFailureHasItsNumber) {
  const struct {
    GQuark domain;
    int code;
    int status;
  } cases[] = {
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, kStatusNotAvailable},  // no bus socket
      {G_IO_ERROR, G_IO_ERROR_FAILED, kStatusNotAvailable},     // no bus address
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, kStatusNotAvailable},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, kStatusCancelled},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, kStatusNotAvailable},  // no Secret Service
      {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, kStatusNotAvailable},
      {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, kStatusNotAvailable},
      {G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT, kStatusNotAvailable},
      {G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED, kStatusNotAvailable},
      {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, kStatusInternal},
      {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, kStatusLocked},
      {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, kStatusNoSuchKeyring},
      {SECRET_ERROR, SECRET_ERROR_ALREADY_EXISTS, kStatusDuplicateItem},
      {SECRET_ERROR, SECRET_ERROR_PROTOCOL, kStatusInternal},
      {G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, kStatusInternal},
  };
  for (const auto& c : cases) {
    // The error stays owned by this loop and is freed below, so StatusFromError may only read it.
    GError* error = g_error_new_literal(c.domain, c.code, "x");
    EXPECT_EQ(StatusFromError(error), c.status) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(error);
  }
  // A failure that came without an error object must still not pass for success.
  EXPECT_EQ(StatusFromError(nullptr), kStatusInternal);
}

// Every number differs from success, from not-found and from the reader's own two numbers, so that
// the application can tell "nothing remembered" from a failure.
TEST(StatusFromError, NoFailureLooksLikeSuccessOrAMissingItem) {
  for (const int status : {kStatusNotAvailable, kStatusNoSuchKeyring, kStatusLocked,
                           kStatusDuplicateItem, kStatusCancelled, kStatusInternal}) {
    // Being negative already rules out the 0 that stands for success.
    EXPECT_LT(status, 0);
    EXPECT_NE(status, kStatusItemNotFound);
    EXPECT_NE(status, kStatusValueTooLong);
    EXPECT_NE(status, kStatusOutOfMemory);
  }
}

}  // namespace
}  // namespace Velarn::Status
