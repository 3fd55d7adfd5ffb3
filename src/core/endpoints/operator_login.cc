/*
 * Trades a user name and password for a relay's token with one POST and hands the token back with
 * another. Both requests get their address from Endpoint, carry a JSON body and go through a
 * client made for that call alone; a status that is not a success becomes an exception. Nothing is
 * kept here between calls, so the caller holds the token from sign-in to sign-out and can file it
 * under the storage key.
 */
#include "core/endpoints/operator_login.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/base/errors.h"
#include "core/base/ids.h"
#include "core/base/text.h"
#include "core/host/relay_address.h"
#include "core/wire/message_json.h"

namespace Velarn::Core {

namespace {

constexpr std::string_view kJsonUtf8 = "application/json; charset=utf-8";

[[noreturn]] void BadInput() {
  throw InvalidArgumentError(std::string(OperatorLogin::kInvalidInputText));
}

// Sign-in and sign-out both take their client from here, so the two cannot drift apart in how they
// treat redirects.
HttpClient MakeClient(WebRequestSettings settings) {
  return HttpClient(HttpClientOptions{std::move(settings), RedirectPolicy::kSameOrigin});
}

}  // namespace

// Only the scheme and the path are replaced; host and port stay as RelayUri gave them. wss becomes
// https, and whatever else RelayUri lets through becomes http.
std::string OperatorLogin::Endpoint(std::string_view relay, std::string_view path) {
  const auto websocket = RelayUri(relay);
  boost::urls::url uri(websocket);
  uri.set_scheme_id(uri.scheme_id() == boost::urls::scheme::wss ? boost::urls::scheme::https
                                                                : boost::urls::scheme::http);
  uri.set_path(path);
  return std::string(uri.buffer());
}

Task<std::string> OperatorLogin::SignIn(std::string relay, std::optional<std::string> user,
                                        std::optional<std::string> password,
                                        WebRequestSettings settings) {
  // Lengths are counted in UTF-16 units, so a character that needs a surrogate pair counts twice:
  // 33 of them make 66 and exceed the 64 allowed. The password is tested only for being empty, not
  // for being blank, since spaces may be part of it.
  if (!user || IsBlank(*user) || Utf16Length(*user) > kMaxUserLength) BadInput();
  if (!password || password->empty() || Utf16Length(*password) > kMaxPasswordLength) BadInput();
  LoginCredentials credentials;
  credentials.Username = std::move(user);
  credentials.Password = std::move(password);
  std::string body;
  try {
    body = MessageJsonContext::Default().WriteLoginCredentials(credentials);
  } catch (const InvalidArgumentError&) {
    BadInput();  // text that is not UTF-8 cannot be sent
  }

  HttpRequestMessage request;
  request.method = "POST";
  request.uri = Endpoint(relay, kSignInPath);
  request.content_type = kJsonUtf8;
  request.body = std::move(body);
  request.read_body = BodyPolicy::kAlways;
  request.body_limit = kMaxReplyBytes;
  const auto client = MakeClient(std::move(settings));
  // No cancellation source stands behind this token, so a caller cannot stop the request midway.
  const CancellationToken bounded_by_time_limit_only;
  const auto reply = co_await client.Send(std::move(request), bounded_by_time_limit_only);

  // 401 and 429 must come before the general test, which would turn them into a plain status
  // error. The size is looked at after the status, so an oversized error page is still reported by
  // its status.
  if (reply.status == 401) throw InvalidOperationError(std::string(kRefusedText));
  if (reply.status == 429) throw InvalidOperationError(std::string(kTooManyAttemptsText));
  if (!IsSuccessStatus(reply.status)) ThrowHttpStatus(reply.status);
  if (reply.body_too_large) throw InvalidDataError(std::string(kReplyTooLargeText));

  const auto token =
      MessageJsonContext::Default().ReadLoginToken(DecodeBodyText(reply.content_type, reply.body));
  if (!token || !token->Token) throw InvalidDataError(std::string(kNoTokenText));
  co_return *token->Token;
}

// Unlike sign-in, this gives 401 and 429 no text of their own. The status alone decides, as the
// reply's body is not asked for.
Task<void> OperatorLogin::SignOut(std::string relay, std::optional<std::string> token,
                                  WebRequestSettings settings) {
  HttpRequestMessage request;
  request.method = "POST";
  request.uri = Endpoint(relay, kSignOutPath);
  request.content_type = kJsonUtf8;
  LoginToken record;
  record.Token = std::move(token);
  request.body = MessageJsonContext::Default().WriteLoginToken(record);
  request.read_body = BodyPolicy::kNever;
  const auto client = MakeClient(std::move(settings));
  const CancellationToken bounded_by_time_limit_only;
  const auto reply = co_await client.Send(std::move(request), bounded_by_time_limit_only);
  if (!IsSuccessStatus(reply.status)) ThrowHttpStatus(reply.status);
}

// The digest is taken of RelayUri's result rather than of the caller's text, so spellings that
// RelayUri reduces to one address share one key.
std::string OperatorLogin::StorageKey(std::string_view relay) {
  return std::string(kStorageKeyPrefix) + Sha256Hex(RelayUri(relay));
}

}  // namespace Velarn::Core
