// The login store on the desktop's Secret Service (libsecret): items with the attributes `service`
// and `account` and nothing else, so that they are found by those two alone. Never falls back to a
// file.
#pragma once

#include <glib.h>

#include "status/login_store.h"

namespace Velarn::Status {

// Failures that have no status of their own in the store's table.
inline constexpr int kStatusNotAvailable = -25291;   // no session bus, or no Secret Service on it
inline constexpr int kStatusNoSuchKeyring = -25294;  // no default collection
inline constexpr int kStatusLocked = -25308;         // locked and not unlocked
inline constexpr int kStatusDuplicateItem = -25299;  // the service refused a duplicate
inline constexpr int kStatusCancelled = -128;        // prompt dismissed or call cancelled
inline constexpr int kStatusInternal = -2070;        // anything else

// The one table from a libsecret, D-Bus or GIO failure to a status number:
//   no item (lookup or search found nothing, clear removed nothing)  -> -25300 (by the callers)
//   GIO error other than cancelled: no bus address, no socket, refused -> kStatusNotAvailable
//   D-Bus: service unknown, name has no owner, no server, disconnected,
//          no reply, time-outs, file not found, every spawn failure     -> kStatusNotAvailable
//   libsecret: locked and not unlocked                                  -> kStatusLocked
//   libsecret: no such object (no default collection)                   -> kStatusNoSuchKeyring
//   libsecret: already exists                                           -> kStatusDuplicateItem
//   GIO cancelled (prompt dismissed, call cancelled)                    -> kStatusCancelled
//   anything else (protocol errors, access denied, other domains, none) -> kStatusInternal
// An account that is not UTF-8 cannot be an attribute value and gives kStatusInvalidArgument.
int StatusFromError(const GError* error);

class SecretServiceStore final : public ISecretStore {
 public:
  int Find(std::string_view account, SecretBytes* data) override;
  int Add(std::string_view account, std::string_view value) override;
  int Modify(std::string_view account, std::string_view value) override;
  int Delete(std::string_view account) override;

 private:
  int Store(std::string_view account, std::string_view value);
};

}  // namespace Velarn::Status
