// Operator sign-in at a relay: sign in with a user name and password for the relay's operator
// token, hand the token back to sign out, the addresses of the relay's web endpoints, and the
// account name under which a remembered sign-in for one relay is kept. Stateless; every call makes
// its own HTTP client.
//
// The endpoints are always the relay's own origin (its WebSocket address turned back into https, or
// http on loopback), and a redirect is followed only within that origin, so the password goes
// nowhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/async.h"
#include "core/endpoints/http_client.h"

namespace Velarn::Core {

class OperatorLogin {
 public:
  static constexpr std::string_view kSignInPath = "/api/operator/sign-in";
  static constexpr std::string_view kSignOutPath = "/api/operator/sign-out";
  static constexpr std::string_view kStorageKeyPrefix = "operator-";

  static constexpr std::string_view kInvalidInputText =
      "Enter a user name of at most 64 characters and a password of 1 to 128 characters.";
  static constexpr std::string_view kRefusedText = "The relay refused this user name and password.";
  static constexpr std::string_view kTooManyAttemptsText =
      "Too many sign-in attempts. Wait a while, then try again.";
  static constexpr std::string_view kNoTokenText = "The relay's sign-in reply carried no token.";
  static constexpr std::string_view kReplyTooLargeText = "The relay's sign-in reply is too large.";

  static constexpr std::size_t kMaxUserLength = 64;
  static constexpr std::size_t kMaxPasswordLength = 128;
  // A token reply is a few hundred bytes; the cap keeps a broken relay from filling memory.
  static constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

  OperatorLogin() = delete;

  // The absolute web address of `path` on `relay`. Raises the relay address check's
  // InvalidArgumentError.
  static std::string Endpoint(std::string_view relay, std::string_view path);

  // Signs in and yields the relay's token text as it came. The input is checked before anything
  // else.
  static Task<std::string> SignIn(std::string relay, std::optional<std::string> user,
                                  std::optional<std::string> password,
                                  WebRequestSettings settings = {});

  // Hands `token` back (null when absent). Any status outside 200 to 299 is an HttpStatusError.
  static Task<void> SignOut(std::string relay, std::optional<std::string> token,
                            WebRequestSettings settings = {});

  // The storage-key prefix followed by the 64-digit device digest of the relay's WebSocket address.
  static std::string StorageKey(std::string_view relay);
};

}  // namespace Velarn::Core
