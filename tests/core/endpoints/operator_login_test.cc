/*
 * Tests operator sign-in and sign-out: how the endpoint address and the storage key are derived
 * from a relay address, and how requests and replies travel between the client and a scripted
 * relay. The derivation tests need no server. The others script a reply on the sign-in or sign-out
 * endpoint, run the call to its end, and check the returned token or error together with what the
 * endpoint recorded. The recorded requests matter as much as the results, because several rules
 * are about credentials that must not be sent at all.
 */
#include "core/endpoints/operator_login.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <variant>

#include "core/base/ids.h"
#include "core/host/relay_address.h"
#include "core/wire/message_json.h"
#include "web_test_support.h"

namespace Velarn::Core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Testing::HttpResponse;

// The relay address is normalised on the way: scheme and host become lower case, the default port
// 443 disappears, and a missing trailing slash makes no difference. Plain http stays possible for
// loopback addresses, with their port kept.
TEST(OperatorLoginEndpointTest, IsTheRelaysOwnOriginWithTheGivenPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://relay.example:8443/", "https://relay.example:8443/api/operator/sign-in"},
      {"https://Relay.Example", "https://relay.example/api/operator/sign-in"},
      {"HTTPS://relay.example:443/", "https://relay.example/api/operator/sign-in"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000/api/operator/sign-in"},
      {"http://localhost:5000/", "http://localhost:5000/api/operator/sign-in"},
      {"http://[::1]:5000/", "http://[::1]:5000/api/operator/sign-in"},
  };
  for (const auto& [relay, endpoint] : cases) {
    EXPECT_EQ(OperatorLogin::Endpoint(relay, OperatorLogin::kSignInPath), endpoint) << relay;
  }
  EXPECT_EQ(OperatorLogin::Endpoint("https://relay.example/", OperatorLogin::kSignOutPath),
            "https://relay.example/api/operator/sign-out");
}

// Endpoint applies the same check as the rest of the relay code, with the same text. Plain http to
// another host, a path, user information and a missing scheme are each enough for a refusal.
TEST(OperatorLoginEndpointTest, RefusedRelayAddressesFailWithTheRelayCheck) {
  for (const char* relay :
       {"", "relay.example", "http://relay.example/", "https://relay.example/path",
        "https://user@relay.example/", "ftp://relay.example/"}) {
    const auto error =
        Raised<InvalidArgumentError>([&] { (void)OperatorLogin::Endpoint(relay, "/x"); });
    EXPECT_EQ(error.what(), std::string(kBadRelayText)) << relay;
  }
}

TEST(OperatorLoginStorageKeyTest, IsThePrefixAndTheDigestOfTheWebSocketAddress) {
  const auto key = OperatorLogin::StorageKey("https://relay.example/");
  // A SHA-256 digest in hex takes 64 characters, which follow the prefix directly.
  ASSERT_EQ(key.size(), OperatorLogin::kStorageKeyPrefix.size() + 64);
  EXPECT_TRUE(key.starts_with(OperatorLogin::kStorageKeyPrefix));
  // The digest is taken over the WebSocket address that RelayUri returns, not over the text as
  // typed. That is why the spellings below share one key.
  EXPECT_EQ(key.substr(OperatorLogin::kStorageKeyPrefix.size()),
            Sha256Hex(RelayUri("https://relay.example/")));
  EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF", OperatorLogin::kStorageKeyPrefix.size()),
            std::string::npos);
  // Known value: SHA-256 of "wss://relay.example/ws".
  EXPECT_EQ(key.substr(OperatorLogin::kStorageKeyPrefix.size()),
            Sha256Hex(std::string_view("wss://relay.example/ws")));

  for (const char* same :
       {"HTTPS://RELAY.example", "https://relay.example:443", "https://relay.example:443/"}) {
    EXPECT_EQ(OperatorLogin::StorageKey(same), key) << same;
  }
  // Port and scheme are part of the hashed address, so a token stored for one relay is not found
  // under the key of another.
  EXPECT_NE(OperatorLogin::StorageKey("https://relay.example:8443/"), key);
  EXPECT_NE(OperatorLogin::StorageKey("http://127.0.0.1/"), key);
  EXPECT_THROW((void)OperatorLogin::StorageKey("http://relay.example/"), InvalidArgumentError);
}

// Sign-in and sign-out against the relay double, over http on loopback and over https with a test
// CA.
class OperatorLoginTest : public ::testing::TestWithParam<bool> {
 protected:
  // Bounds a call that hangs; the tests about silence replace it with a much shorter limit.
  OperatorLoginTest() { web.Settings().time_limit = 10s; }

  std::string SignIn(std::optional<std::string> user, std::optional<std::string> password) {
    return SignInAt(web.Address(), std::move(user), std::move(password));
  }
  // Takes the relay address separately, for the tests that need a bad address or one where nothing
  // listens.
  std::string SignInAt(std::string relay, std::optional<std::string> user,
                       std::optional<std::string> password) {
    return RunToEnd(io, OperatorLogin::SignIn(std::move(relay), std::move(user),
                                              std::move(password), web.Settings()));
  }
  void SignOut(std::optional<std::string> token) {
    RunToEnd(io, OperatorLogin::SignOut(web.Address(), std::move(token), web.Settings()));
  }

  asio::io_context io;
  // True selects https. The relay has to be declared before the two endpoints, which are built on
  // it and must be destroyed first.
  WebRelay web{GetParam()};
  ScriptedEndpoint sign_in{web.Relay(), std::string(OperatorLogin::kSignInPath)};
  ScriptedEndpoint sign_out{web.Relay(), std::string(OperatorLogin::kSignOutPath)};
};

INSTANTIATE_TEST_SUITE_P(Schemes, OperatorLoginTest, ::testing::Values(false, true), SchemeName);

TEST_P(OperatorLoginTest, PostsTheCredentialsAsJsonWithoutHeadersOfItsOwn) {
  sign_in.Reply(Answer(200, R"({"token":"t-1"})"));
  // The leading space of the user name is sent as it stands, as the body check below confirms;
  // nothing is trimmed.
  EXPECT_EQ(SignIn(" ann", "p w"), "t-1");
  const auto requests = sign_in.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, OperatorLogin::kSignInPath);
  // Header names are looked up in lower case, the form in which the relay double lists them.
  EXPECT_EQ(request.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(request.headers.count("authorization"), 0u);
  EXPECT_EQ(request.headers.count("cookie"), 0u);
  EXPECT_EQ(request.body, R"({"username":" ann","password":"p w"})");
  EXPECT_EQ(request.headers.at("host"), "127.0.0.1:" + std::to_string(web.Relay().Port()));
}

// Lengths count UTF-16 code units, not bytes: 32 emoji make 64 units and are accepted although
// they take 128 bytes, and one more letter makes 65 and is refused. The user name may have 64
// units and the password 128. A user name of nothing but spaces is refused, whereas a password of
// spaces is valid.
TEST_P(OperatorLoginTest, InputIsCheckedFirstAndOnlyValidInputIsSent) {
  sign_in.Reply(Answer(200, R"({"token":"t"})"));
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 code units
  std::string emoji_user;
  for (int i = 0; i < 32; ++i) emoji_user += emoji;
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(64, 'u'), "p", true},
      {std::string(65, 'u'), "p", false},
      {"   ", "p", false},
      {"", "p", false},
      {std::nullopt, "p", false},
      {" lead", "p", true},
      {emoji_user, "p", true},
      {emoji_user + "u", "p", false},
      {"u", std::string(128, 'p'), true},
      {"u", std::string(129, 'p'), false},
      {"u", "", false},
      {"u", std::nullopt, false},
      {"u", "    ", true},
      {"u\xFF", "p", false},  // not UTF-8: cannot be sent as JSON
  };
  // Counts the accepted cases, so that the check at the end of each round also proves that a
  // refused one sent nothing.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.value_or("(absent)") + " / " + c.password.value_or("(absent)"));
    if (c.accepted) {
      EXPECT_EQ(SignIn(c.user, c.password), "t");
      ++sent;
      LoginCredentials credentials;
      credentials.Username = c.user;
      credentials.Password = c.password;
      // The expected body comes from the JSON writer itself, so the test does not depend on how
      // that writer escapes characters such as emoji.
      EXPECT_EQ(sign_in.Requests().back().body,
                MessageJsonContext::Default().WriteLoginCredentials(credentials));
    } else {
      const auto error = Raised<InvalidArgumentError>([&] { SignIn(c.user, c.password); });
      EXPECT_EQ(error.what(), std::string(OperatorLogin::kInvalidInputText));
    }
    EXPECT_EQ(sign_in.Requests().size(), sent);
  }
  // Bad input is reported even when the relay address is bad too.
  const auto error = Raised<InvalidArgumentError>([&] { SignInAt("not a relay", "   ", "p"); });
  EXPECT_EQ(error.what(), std::string(OperatorLogin::kInvalidInputText));
  // With valid input the same bad address is reported as such, which shows that the input check
  // comes first and the address check second.
  EXPECT_EQ(Raised<InvalidArgumentError>([&] { SignInAt("not a relay", "u", "p"); }).what(),
            std::string(kBadRelayText));
}

// The status is judged before the body, so a 401 or 500 fails even though its body holds a token.
// Within a success, a missing or null token gives the no-token error, while a token of the wrong
// type or a body that is not a JSON object counts as a JSON error. An empty token is still a token
// and is returned.
TEST_P(OperatorLoginTest, RepliesMapToTheTokenOrTheirErrors) {
  struct Case {
    std::string name;
    HttpResponse reply;
    // The token, or the error kind and (when not empty) its text.
    std::variant<std::string, std::pair<ErrorKind, std::string>> outcome;
  };
  // Takes the reply by value and returns the changed copy, so the table can build each case in one
  // expression.
  auto with_type = [](HttpResponse reply, std::string type) {
    reply.content_type = std::move(type);
    return reply;
  };
  auto chunked = [](HttpResponse reply) {
    reply.chunked = true;
    return reply;
  };
  using Failure = std::pair<ErrorKind, std::string>;
  const std::string refused(OperatorLogin::kRefusedText);
  const std::string too_many(OperatorLogin::kTooManyAttemptsText);
  const std::string no_token(OperatorLogin::kNoTokenText);
  // In the oversize case the token alone fills the limit, and the JSON around it adds 12 bytes,
  // which puts the body over it.
  const Case cases[] = {
      {"token", Answer(200, R"({"token":"abc"})"), std::string("abc")},
      {"empty token", Answer(200, R"({"token":""})"), std::string("")},
      {"further members", Answer(200, R"({"user":"ann","token":"abc","expires":3})"),
       std::string("abc")},
      {"other 2xx", Answer(201, R"({"token":"abc"})"), std::string("abc")},
      {"chunked", chunked(Answer(200, R"({"token":"chunk"})")), std::string("chunk")},
      {"any media type", with_type(Answer(200, R"({"token":"abc"})"), "text/plain"),
       std::string("abc")},
      {"latin-1",
       with_type(Answer(200, "{\"token\":\"caf\xE9\"}"), "application/json; charset=ISO-8859-1"),
       std::string("caf\xC3\xA9")},
      {"null", Answer(200, "null"), Failure{ErrorKind::kInvalidData, no_token}},
      {"empty object", Answer(200, "{}"), Failure{ErrorKind::kInvalidData, no_token}},
      {"null token", Answer(200, R"({"token":null})"), Failure{ErrorKind::kInvalidData, no_token}},
      {"number token", Answer(200, R"({"token":5})"), Failure{ErrorKind::kJson, ""}},
      {"array", Answer(200, "[]"), Failure{ErrorKind::kJson, ""}},
      {"empty body", Answer(200, ""), Failure{ErrorKind::kJson, ""}},
      {"not JSON", Answer(200, "<html>signed in</html>"), Failure{ErrorKind::kJson, ""}},
      {"unknown charset",
       with_type(Answer(200, R"({"token":"a"})"), "application/json; charset=x-nothing"),
       Failure{ErrorKind::kJson, ""}},
      {"401", Answer(401, R"({"token":"abc"})"), Failure{ErrorKind::kInvalidOperation, refused}},
      {"429", Answer(429, ""), Failure{ErrorKind::kInvalidOperation, too_many}},
      {"403", Answer(403, ""), Failure{ErrorKind::kHttpStatus, ""}},
      {"500", Answer(500, R"({"token":"abc"})"), Failure{ErrorKind::kHttpStatus, ""}},
      {"304", Answer(304, ""), Failure{ErrorKind::kHttpStatus, ""}},
      {"oversize",
       Answer(200, R"({"token":")" + std::string(OperatorLogin::kMaxReplyBytes, 'x') + "\"}"),
       Failure{ErrorKind::kInvalidData, std::string(OperatorLogin::kReplyTooLargeText)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in.Reply(c.reply);
    // A string in the variant stands for success, and the round ends here; reaching std::get below
    // means that the case expects a failure.
    if (const auto* token = std::get_if<std::string>(&c.outcome)) {
      EXPECT_EQ(SignIn("ann", "secret"), *token);
      continue;
    }
    const auto& [kind, text] = std::get<Failure>(c.outcome);
    const auto error = Raised<Error>([&] { SignIn("ann", "secret"); });
    EXPECT_EQ(error.Kind(), kind) << error.what();
    // An empty text stands for a message that is not compared, only its kind.
    if (!text.empty()) {
      EXPECT_EQ(error.what(), text);
    }
  }
}

// The table above compares only the error kind for such replies; this test looks at the number the
// error carries.
TEST_P(OperatorLoginTest, StatusErrorsCarryTheStatus) {
  sign_in.Reply(Answer(503, ""));
  try {
    SignIn("ann", "secret");
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.Status(), 503);
  }
}

TEST_P(OperatorLoginTest, RedirectsAreFollowedWithinTheRelaysOriginOnly) {
  ScriptedEndpoint moved(web.Relay(), "/moved");
  moved.Reply(Answer(200, R"({"token":"moved"})"));
  HttpResponse redirect = Answer(307, "");
  redirect.headers["Location"] = "/moved";
  sign_in.Reply(redirect);
  // The token of the second endpoint comes back, so the redirect was followed; 307 keeps the
  // method and body, which means the credentials are sent again.
  EXPECT_EQ(SignIn("ann", "secret"), "moved");
  ASSERT_EQ(moved.Requests().size(), 1u);
  EXPECT_EQ(moved.Requests()[0].method, "POST");
  EXPECT_EQ(moved.Requests()[0].body, R"({"username":"ann","password":"secret"})");

  // Another origin (another port of the same host, and the other scheme) is never sent the
  // password.
  WebRelay other(GetParam());
  ScriptedEndpoint elsewhere(other.Relay(), std::string(OperatorLogin::kSignInPath));
  elsewhere.Reply(Answer(200, R"({"token":"stolen"})"));
  // A relay of the opposite scheme, so that in both runs one target differs by port and the other
  // by scheme as well.
  WebRelay other_scheme(!GetParam());
  ScriptedEndpoint elsewhere_scheme(other_scheme.Relay(), std::string(OperatorLogin::kSignInPath));
  elsewhere_scheme.Reply(Answer(200, R"({"token":"stolen"})"));
  for (const int status : {301, 302, 303, 307, 308}) {
    for (const auto* target : {&other, &other_scheme}) {
      redirect.status = status;
      // The relay's address ends in a slash and the path begins with one, so the first character
      // of the path is dropped.
      redirect.headers["Location"] =
          target->Address() + std::string(OperatorLogin::kSignInPath).substr(1);
      sign_in.Reply(redirect);
      // A redirect that is not followed becomes the final reply, and since it is no success it
      // surfaces as a status error with its own number.
      const auto error = Raised<HttpStatusError>([&] { SignIn("ann", "secret"); });
      EXPECT_EQ(error.Status(), status) << target->Address();
    }
  }
  // Checked once after the loops, this covers each status and target tried above.
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_TRUE(elsewhere_scheme.Requests().empty());
}

TEST_P(OperatorLoginTest, ASilentRelayEndsAtTheTimeLimit) {
  HttpResponse silent = Answer(200, R"({"token":"late"})");
  // The reply would come after an hour, so the limit set below is what ends the call.
  silent.delay = 1h;
  sign_in.Reply(silent);
  web.Settings().time_limit = 300ms;
  EXPECT_THROW(SignIn("ann", "secret"), TimeoutError);

  // A reply that stops half-way through its body ends the same way.
  HttpResponse half = Answer(200, R"({"tok)");
  // Five bytes of a promised hundred arrive, so the client is already reading the body when the
  // limit strikes.
  half.declared_length = 100;
  sign_in.Reply(half);
  EXPECT_THROW(SignIn("ann", "secret"), TimeoutError);
}

TEST_P(OperatorLoginTest, SignOutPostsTheTokenAndMapsEveryOtherStatusToTheStatusError) {
  sign_out.Reply(Answer(200, ""));
  SignOut("t-1");
  // Signing out without a token is not refused locally: the request still goes out, with a null
  // token in the body.
  SignOut(std::nullopt);
  const auto requests = sign_out.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].body, R"({"token":"t-1"})");
  EXPECT_EQ(requests[1].body, R"({"token":null})");

  // Success is not tied to 200; a reply without content counts as well.
  sign_out.Reply(Answer(204, ""));
  SignOut("t");
  for (const int status : {401, 429, 500}) {
    sign_out.Reply(Answer(status, ""));
    // 401 and 429 have texts of their own at sign-in, but here they are plain status errors like
    // 500.
    EXPECT_EQ(Raised<HttpStatusError>([&] { SignOut("t"); }).Status(), status);
  }
}

TEST_P(OperatorLoginTest, SignOutDoesNotReadTheReplyBody) {
  // A body that never comes: reading it would wait for the time limit.
  HttpResponse endless = Answer(200, "");
  endless.declared_length = 1000;
  sign_out.Reply(endless);
  // Returning without an error is the assertion: had the body been read, the call would have ended
  // in a time-out.
  SignOut("t");

  // Now the reply as a whole is held back. Sign-out skips the body but still waits for the status,
  // so the time limit applies to it too.
  endless.delay = 1h;
  sign_out.Reply(endless);
  web.Settings().time_limit = 300ms;
  EXPECT_THROW(SignOut("t"), TimeoutError);
}

TEST_P(OperatorLoginTest, NoRelayListeningIsARequestError) {
  std::uint16_t port = 0;
  {
    // Binds a free port to learn its number and closes the socket at the end of the block, which
    // leaves nothing listening there.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  // The scheme follows the test parameter, so the refused connection is met over both http and
  // https.
  const auto address =
      std::string(GetParam() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_THROW(SignInAt(address, "ann", "secret"), HttpRequestError);
  EXPECT_THROW(RunToEnd(io, OperatorLogin::SignOut(address, "t", web.Settings())),
               HttpRequestError);
}

}  // namespace
}  // namespace Velarn::Core
