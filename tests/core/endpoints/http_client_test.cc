#include "core/endpoints/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "core/wire/connection_texts.h"
#include "support/held_lookup.h"
#include "support/relay/failing_relay.h"
#include "web_test_support.h"

namespace Velarn::Core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Testing::HttpResponse;

class HttpClientTest : public ::testing::Test {
 protected:
  // Runs one request to completion on the fixture's context, turning the coroutine into a plain
  // call that returns or throws.
  HttpReply Send(const HttpClient& client, HttpRequestMessage request) {
    return RunToEnd(io, client.Send(std::move(request), CancellationToken::None()));
  }
  static HttpRequestMessage Get(std::string uri) {
    HttpRequestMessage request;
    request.uri = std::move(uri);
    return request;
  }
  // Changes to the relay's settings, such as a shorter time limit, belong before this call, which
  // hands them to the new client.
  static HttpClient Client(const WebRelay& web, RedirectPolicy redirects) {
    return HttpClient(HttpClientOptions{web.Settings(), redirects});
  }

  asio::io_context io;
};

TEST_F(HttpClientTest, OnlyHttpsOrPlainHttpToThisComputerIsSent) {
  const HttpClient client(HttpClientOptions{});
  for (const char* uri : {"http://relay.example/x", "http://10.0.0.1/x", "ftp://127.0.0.1/x",
                          "ws://127.0.0.1/x", "/relative", "not a uri", "https:///x"}) {
    EXPECT_THROW(Send(client, Get(uri)), InvalidArgumentError) << uri;
  }
}

TEST_F(HttpClientTest, TlsVerifiesTheChainAndTheHostName) {
  WebRelay web(true);
  ScriptedEndpoint page(web.Relay(), "/page");
  page.Reply(Answer(200, "ok"));
  const auto uri = web.Address() + "page";

  // Trusted through the test CA: the certificate names 127.0.0.1 and localhost.
  EXPECT_EQ(Send(Client(web, RedirectPolicy::kNone), Get(uri)).body, "ok");
  EXPECT_EQ(Send(Client(web, RedirectPolicy::kNone),
                 Get("https://localhost:" + std::to_string(web.Relay().Port()) + "/page"))
                .body,
            "ok");
  // Without the test CA the same server is not trusted.
  EXPECT_THROW(Send(HttpClient(HttpClientOptions{}), Get(uri)), HttpRequestError);
  // A certificate from a trusted CA for another name is refused too.
  Testing::TempDir dir;
  // This certificate names relay.example, yet the server is reached through its own loopback
  // address. Its CA is made trusted below, which leaves the name as the one reason to refuse.
  const auto other = Testing::MakeTestPki(dir.Path(), {"relay.example"});
  Testing::RelayDouble misnamed({other.certificate_file, other.key_file});
  ScriptedEndpoint misnamed_page(misnamed, "/page");
  misnamed_page.Reply(Answer(200, "ok"));
  HttpClientOptions trusting;
  trusting.settings.extra_ca_file = other.ca_file;
  EXPECT_THROW(Send(HttpClient(trusting), Get(misnamed.Address() + "page")), HttpRequestError);
  // The refusal comes before the HTTP request, so nothing of it reaches the wrongly named server.
  EXPECT_TRUE(misnamed_page.Requests().empty());
  // An unreadable CA file is a request error, not an unverified connection.
  trusting.settings.extra_ca_file = dir.Path() + "/missing.pem";
  EXPECT_THROW(Send(HttpClient(trusting), Get(uri)), HttpRequestError);
}

TEST_F(HttpClientTest, RedirectsAreRepliesUnlessFollowedWithinTheOrigin) {
  WebRelay web(false);
  ScriptedEndpoint start(web.Relay(), "/start");
  ScriptedEndpoint moved(web.Relay(), "/moved");
  moved.Reply(Answer(200, "moved"));
  auto redirect = Answer(302, "");
  redirect.headers["Location"] = "/moved";
  start.Reply(redirect);

  const auto none = Send(Client(web, RedirectPolicy::kNone), Get(web.Address() + "start"));
  EXPECT_EQ(none.status, 302);
  EXPECT_EQ(none.location, "/moved");
  EXPECT_TRUE(moved.Requests().empty());

  // Followed: 307 and 308 keep the method and body; 303, and 301 or 302 after a POST, go on as GET.
  const std::pair<int, std::string> methods[] = {
      {307, "POST"}, {308, "POST"}, {303, "GET"}, {302, "GET"}, {301, "GET"}};
  for (const auto& [status, method] : methods) {
    redirect.status = status;
    start.Reply(redirect);
    auto post = Get(web.Address() + "start");
    post.method = "POST";
    post.content_type = "application/json";
    post.body = "{}";
    EXPECT_EQ(Send(Client(web, RedirectPolicy::kSameOrigin), post).body, "moved") << status;
    // The latest entry is taken because the endpoint keeps the requests of earlier rounds too.
    const auto request = moved.Requests().back();
    EXPECT_EQ(request.method, method) << status;
    EXPECT_EQ(request.body, method == "POST" ? "{}" : "") << status;
  }

  // A chain that never ends stops at the limit with the last redirect as the reply.
  auto loop = Answer(307, "");
  loop.headers["Location"] = "/start";
  start.Reply(loop);
  // The endpoint has already recorded the earlier rounds, so the loop is measured as a difference.
  const auto before = start.Requests().size();
  EXPECT_EQ(Send(Client(web, RedirectPolicy::kSameOrigin), Get(web.Address() + "start")).status,
            307);
  // The first request plus 20 followed redirects; the 21st redirect is returned to the caller.
  EXPECT_EQ(start.Requests().size() - before, 21u);

  // Addresses that leave the origin, or are no address at all, are not followed.
  for (const std::string& location : std::vector<std::string>{
           "http://localhost:" + std::to_string(web.Relay().Port()) + "/moved",
           "https://127.0.0.1:" + std::to_string(web.Relay().Port()) + "/moved",
           "http://127.0.0.1:1/moved", "ftp://127.0.0.1/moved", "http://[bad/"}) {
    redirect.status = 307;
    redirect.headers["Location"] = location;
    start.Reply(redirect);
    const auto count = moved.Requests().size();
    EXPECT_EQ(Send(Client(web, RedirectPolicy::kSameOrigin), Get(web.Address() + "start")).status,
              307)
        << location;
    EXPECT_EQ(moved.Requests().size(), count) << location;
  }
}

TEST_F(HttpClientTest, BodiesAreReadOnlyAsTheCallerAsks) {
  WebRelay web(false);
  ScriptedEndpoint page(web.Relay(), "/page");
  const auto client = Client(web, RedirectPolicy::kNone);
  auto request = Get(web.Address() + "page");
  // The limit is inclusive: ten bytes are returned whole, while eleven set body_too_large and
  // leave the body empty instead of cut short.
  request.body_limit = 10;

  page.Reply(Answer(200, "0123456789"));
  EXPECT_EQ(Send(client, request).body, "0123456789");
  page.Reply(Answer(200, "0123456789!"));
  auto reply = Send(client, request);
  EXPECT_TRUE(reply.body_too_large);
  EXPECT_FALSE(reply.body_read);
  EXPECT_EQ(reply.body, "");

  // A body that never comes is not waited for when it is not wanted.
  auto endless = Answer(500, "");
  // Promises five bytes and sends none, so a client that tried to read the body would hang.
  endless.declared_length = 5;
  page.Reply(endless);
  // Status 500 is no success, so this policy skips the body; the 200 further down needs kNever for
  // the same effect.
  request.read_body = BodyPolicy::kOnSuccess;
  reply = Send(client, request);
  EXPECT_EQ(reply.status, 500);
  EXPECT_FALSE(reply.body_read);
  endless.status = 200;
  page.Reply(endless);
  request.read_body = BodyPolicy::kNever;
  EXPECT_FALSE(Send(client, request).body_read);
}

TEST_F(HttpClientTest, TheTimeLimitCoversTheWholeRequest) {
  WebRelay web(true);
  web.Settings().time_limit = 300ms;
  ScriptedEndpoint page(web.Relay(), "/page");
  auto silent = Answer(200, "late");
  silent.delay = 1h;
  page.Reply(silent);
  EXPECT_THROW(Send(Client(web, RedirectPolicy::kNone), Get(web.Address() + "page")), TimeoutError);

  // A listener that never even finishes the TLS handshake.
  asio::io_context quiet_io;
  // Port 0 lets the system pick a free port. The listen queue completes the TCP connection
  // although nothing ever accepts it, so the client gets as far as its TLS greeting and then hears
  // nothing. The limit must therefore cover connection set-up as well as the reply.
  asio::ip::tcp::acceptor quiet(quiet_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto quiet_uri =
      "https://127.0.0.1:" + std::to_string(quiet.local_endpoint().port()) + "/page";
  EXPECT_THROW(Send(Client(web, RedirectPolicy::kNone), Get(quiet_uri)), TimeoutError);
}

// Each common way for the relay to fail reads as a sentence of this program, the library's words at
// most after it; the error keeps its kind (the request error, or the time-out).
TEST_F(HttpClientTest, EachCommonFailureSaysWhatHappened) {
  for (const auto& c : Testing::CommonFailures()) {
    Testing::FailingRelay relay(c.failure);
    SCOPED_TRACE(relay.Address());
    HttpClientOptions options;
    options.settings.time_limit = c.timed_out ? 200ms : 30s;
    try {
      Send(HttpClient(options), Get(relay.Address() + "page"));
      ADD_FAILURE() << "answered";
    } catch (const TimeoutError& e) {
      EXPECT_TRUE(c.timed_out) << e.what();
      EXPECT_TRUE(Testing::TellsOf(e.what(), c.sentence)) << e.what();
    } catch (const HttpRequestError& e) {
      EXPECT_FALSE(c.timed_out) << e.what();
      EXPECT_TRUE(Testing::TellsOf(e.what(), c.sentence)) << e.what();
    }
  }
}

// A name server that does not answer holds no request past its time limit.
TEST_F(HttpClientTest, ANameLookupThatHangsEndsWithTheTimeLimit) {
  const HttpClient client((HttpClientOptions()));
  std::future<HttpReply> answered;
  {
    Testing::LookupHold hold;
    CancellationSource limit;
    answered = asio::co_spawn(
        io,
        client.Send(Get(std::string("https://relay.") + Testing::kHeldDomain + "/page"),
                    limit.Token()),
        asio::use_future);
    ASSERT_TRUE(Testing::RunUntil(io, [] { return Testing::LookupHold::Waiting() == 1; }));
    // The time limit passes while the lookup is held, and the request ends with it.
    limit.CancelAfter(io.get_executor(), 1ms);
    ASSERT_TRUE(Testing::RunUntil(io, [&] {
      return answered.wait_for(0s) == std::future_status::ready;
    })) << "it waited for the lookup";
    EXPECT_EQ(Testing::LookupHold::Waiting(), 1);
  }
  io.run();
  io.restart();
  EXPECT_THROW(answered.get(), TimeoutError);
}

TEST(DecodeBodyTextTest, DecodesByTheDeclaredCharset) {
  // Each case gives the Content-Type, the raw bytes and the expected UTF-8. The single byte E9 is
  // é in ISO-8859-1 and becomes C3 A9; without a charset the bytes are taken as UTF-8. The UTF-16
  // body needs its explicit length of 4 because it contains zero bytes.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"application/json", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"application/json; charset=utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"application/json;charset=\"UTF-8\"", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"application/json; charset=iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain; format=flowed; charset=windows-1252", "\x80", "\xE2\x82\xAC"},
      {"application/json; charset=utf-16le", std::string("{\0}\0", 4), "{}"},
      {"", "{}", "{}"},
  };
  for (const auto& [type, body, text] : cases) EXPECT_EQ(DecodeBodyText(type, body), text) << type;
  EXPECT_THROW((void)DecodeBodyText("application/json; charset=no-such-set", "{}"), JsonError);
}

}  // namespace
}  // namespace Velarn::Core
