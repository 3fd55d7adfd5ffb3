/*
 * Drives the desktop update check from end to end: a scripted HTTP server offers a manifest, the
 * check fetches it, and the tests compare the outcome with what the installed version calls for.
 * The version parser and its ordering are tested first on their own, because the answers of the
 * check rest on them. A reply has to be scripted on an endpoint before the check starts; the
 * endpoint's list of requests then shows what was really sent. The fixture's settings are shared
 * state, and the timing tests change the limit in them between checks.
 */
#include "core/endpoints/desktop_release.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <regex>
#include <variant>

#include "core/endpoints/release_version.h"
#include "core/host/relay_address.h"
#include "web_test_support.h"

namespace Velarn::Core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Testing::HttpResponse;

TEST(DesktopReleaseVersionTest, IsTheFirstThreeFieldsOfTheProjectVersion) {
  const std::string version(DesktopRelease::Version());
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
  // A prefix comparison, because the project version can carry a further field that Version()
  // leaves out.
  EXPECT_TRUE(std::string(VELARN_TEST_PROJECT_VERSION).starts_with(version))
      << VELARN_TEST_PROJECT_VERSION;
  EXPECT_EQ(DesktopRelease::Version(), version);
}

// A field may go up to 2147483647, the largest signed 32-bit value; one more fails the parse. The
// canonical text drops leading zeros, so "01.002.0003" comes back as "1.2.3".
TEST(ReleaseVersionTest, ParsesTwoToFourFieldsOfDigitsOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"1.2", "1.2"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.4", "1.2.3.4"},
      {"01.002.0003", "1.2.3"},
      {"2147483647.0", "2147483647.0"},
      {"2147483648.0", std::nullopt},
      {"1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {".1.2", std::nullopt},
      {"", std::nullopt},
      {" 1.2", std::nullopt},
      {"1.2 ", std::nullopt},
      {"+1.2", std::nullopt},
      {"-1.2", std::nullopt},
      {"1.2a", std::nullopt},
      {"\xD9\xA1.2", std::nullopt},  // an Arabic-Indic digit is not a decimal digit here
  };
  for (const auto& [text, canonical] : cases) {
    const auto version = ReleaseVersion::Parse(text);
    // An ASSERT, because the comparison below dereferences canonical and so needs both optionals
    // to agree.
    ASSERT_EQ(version.has_value(), canonical.has_value()) << text;
    if (version) {
      EXPECT_EQ(version->Text(), *canonical) << text;
    }
  }
}

// Fields compare as numbers, which puts 1.2.9 below 1.2.10. An absent field ranks below a zero
// one, so 1.2 is older than 1.2.0 rather than equal to it. Strings added to the table must parse,
// since the optionals are dereferenced unchecked.
TEST(ReleaseVersionTest, OrdersFieldByFieldWithMissingFieldsLowest) {
  const std::pair<std::string, std::string> older_newer[] = {
      {"1.2.9", "1.2.10"}, {"1.2.9", "1.3"}, {"1.2", "1.2.0"},    {"1.2.0", "1.2.0.0"},
      {"1.9.9.9", "2.0"},  {"0.0", "0.0.0"}, {"1.2.3", "01.2.4"},
  };
  for (const auto& [older, newer] : older_newer) {
    EXPECT_LT(*ReleaseVersion::Parse(older), *ReleaseVersion::Parse(newer))
        << older << " < " << newer;
  }
  EXPECT_EQ(*ReleaseVersion::Parse("01.2.3"), *ReleaseVersion::Parse("1.2.3"));
}

// Builds a valid manifest of exactly size bytes by padding the notes; the 2 stands for the closing
// quote and brace. For "9.9.9" and 4096 the opening text takes 28 bytes, so 4066 letters are
// added. The size must be at least the opening text plus 2, or the unsigned subtraction wraps
// around.
std::string Manifest(const std::string& version, std::size_t size) {
  std::string text = R"({"version":")" + version + R"(","notes":")";
  text.append(size - text.size() - 2, 'n');
  return text + "\"}";
}

// The release check against the relay double, over http on loopback and over https with a test CA.
class DesktopReleaseCheckTest : public ::testing::TestWithParam<bool> {
 protected:
  // Bounds a check that hangs, while leaving ample time for an exchange on loopback. Tests about
  // time set their own limit.
  DesktopReleaseCheckTest() { web.Settings().time_limit = 10s; }

  std::optional<std::string> Check(std::optional<std::string> installed,
                                   CancellationToken token = CancellationToken::None()) {
    return CheckAt(web.Address(), std::move(installed), std::move(token));
  }
  std::optional<std::string> CheckAt(std::string relay, std::optional<std::string> installed,
                                     CancellationToken token = CancellationToken::None()) {
    // The settings go along with each call, so a limit changed by a test applies from its next
    // check on.
    return RunToEnd(io, DesktopRelease::Check(std::move(installed), std::move(relay),
                                              std::move(token), web.Settings()));
  }

  asio::io_context io;
  // The parameter picks https when true. This member must stay above the endpoint, which is built
  // on its relay and has to be destroyed before it.
  WebRelay web{GetParam()};
  ScriptedEndpoint manifest{web.Relay(), std::string(DesktopRelease::kManifestPath)};
};

INSTANTIATE_TEST_SUITE_P(Schemes, DesktopReleaseCheckTest, ::testing::Values(false, true),
                         SchemeName);

// An absent installed version means the version of this build: offering exactly that yields
// nothing. The 9999.0.0 and 0.0.1 cases therefore hold as long as the build's version is at least
// 0.0.1 and below 9999.0.0. The result is the canonical text, so an offered "01.2.3" is reported
// as "1.2.3".
TEST_P(DesktopReleaseCheckTest, YieldsTheOfferedVersionOnlyWhenItIsNewer) {
  struct Case {
    std::string offered;
    std::optional<std::string> installed;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3", std::nullopt},
      {"1.2.3", "1.2.2", "1.2.3"},
      {"1.2.10", "1.2.9", "1.2.10"},
      {"1.3", "1.2.9", "1.3"},
      {"1.2.0", "1.2", "1.2.0"},
      {"1.2", "1.2.0", std::nullopt},
      {"1.2.2", "1.2.3", std::nullopt},
      {"01.2.3", "1.0.0", "1.2.3"},
      {"1.2.3.4", "1.2.3", "1.2.3.4"},
      {"9999.0.0", std::nullopt, "9999.0.0"},
      {std::string(DesktopRelease::Version()), std::nullopt, std::nullopt},
      {"0.0.1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered + " over " + c.installed.value_or("(this build)"));
    manifest.Reply(Answer(200, R"({"version":")" + c.offered + R"(","url":"ignored"})"));
    EXPECT_EQ(Check(c.installed), c.result);
  }
  const auto requests = manifest.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, DesktopRelease::kManifestPath);
  EXPECT_EQ(requests[0].body, "");
}

TEST_P(DesktopReleaseCheckTest, TheManifestIsFoundFromTheAddressAsTyped) {
  manifest.Reply(Answer(200, R"({"version":"99.0.0"})"));
  // The relay's address ends in a slash; cutting it off gives the form a user may well type.
  const auto typed = web.Address().substr(0, web.Address().size() - 1);  // no trailing slash
  EXPECT_EQ(CheckAt(typed, "1.0.0"), "99.0.0");
  EXPECT_EQ(manifest.Requests().back().target, DesktopRelease::kManifestPath);
}

// The sizes sit on both sides of the limit: 4096 bytes pass and 4097 fail. A chunked reply
// announces no length, so there the limit can only take effect while the body is being read.
TEST_P(DesktopReleaseCheckTest, ManifestsOfAtMost4096BytesAreRead) {
  struct Case {
    std::size_t size;
    bool chunked;
  };
  for (const auto& [size, chunked] : {Case{4096, false}, Case{4096, true}, Case{4097, false},
                                      Case{4097, true}, Case{100000, true}}) {
    SCOPED_TRACE(std::to_string(size) + (chunked ? " chunked" : " with Content-Length"));
    auto reply = Answer(200, Manifest("9.9.9", size));
    // Guards the padding arithmetic in Manifest; one byte off would move the case to the wrong
    // side of the limit.
    ASSERT_EQ(reply.body.size(), size);
    reply.chunked = chunked;
    manifest.Reply(reply);
    if (size <= DesktopRelease::kMaxManifestBytes) {
      EXPECT_EQ(Check("1.0.0"), "9.9.9");
    } else {
      const auto error = Raised<InvalidDataError>([&] { Check("1.0.0"); });
      EXPECT_EQ(error.what(), std::string(DesktopRelease::kManifestTooLargeText));
    }
  }
}

TEST_P(DesktopReleaseCheckTest, ADeclaredOversizeIsRefusedBeforeAnyBodyByte) {
  // The relay declares 5000 bytes and sends none: waiting for the body would end at the time limit.
  auto reply = Answer(200, "");
  reply.declared_length = 5000;
  manifest.Reply(reply);
  // An InvalidDataError instead of a TimeoutError is what shows that the declared length alone
  // decided.
  const auto error = Raised<InvalidDataError>([&] { Check("1.0.0"); });
  EXPECT_EQ(error.what(), std::string(DesktopRelease::kManifestTooLargeText));
}

// Two groups of failures: well-formed JSON that is no usable manifest gives kInvalidData with a
// fixed text, and anything that is not strict JSON gives kJson. Strict means no trailing comma, no
// comment, no second value, valid UTF-8 and at most 64 levels of nesting. Member names are
// case-sensitive, so "Version" does not count.
TEST_P(DesktopReleaseCheckTest, BadManifestsFailWithTheirErrors) {
  using Failure = std::pair<ErrorKind, std::string>;
  const std::string invalid(DesktopRelease::kManifestInvalidText);
  const std::pair<std::string, Failure> cases[] = {
      {R"({"version":1.2})", {ErrorKind::kInvalidData, invalid}},
      {R"(["1.2.3"])", {ErrorKind::kInvalidData, invalid}},
      {R"("1.2.3")", {ErrorKind::kInvalidData, invalid}},
      {"null", {ErrorKind::kInvalidData, invalid}},
      {R"({"Version":"1.2.3"})", {ErrorKind::kInvalidData, invalid}},
      {R"({"version":null})", {ErrorKind::kInvalidData, invalid}},
      {R"({"version":"1"})", {ErrorKind::kInvalidData, invalid}},
      {R"({"version":"1.2.3.4.5"})", {ErrorKind::kInvalidData, invalid}},
      {R"({"version":"2147483648.0.0"})", {ErrorKind::kInvalidData, invalid}},
      {R"({"version":" 1.2.3"})", {ErrorKind::kInvalidData, invalid}},
      {R"({"version":"1.2.3",})", {ErrorKind::kJson, ""}},
      {R"({"version":"1.2.3"} // newest)", {ErrorKind::kJson, ""}},
      {R"({"version":"1.2.3"} {})", {ErrorKind::kJson, ""}},
      {"", {ErrorKind::kJson, ""}},
      {"<html>", {ErrorKind::kJson, ""}},
      {"{\"version\":\"1.2.3\",\"x\":\"\xFF\"}", {ErrorKind::kJson, ""}},
      {std::string(65, '[') + std::string(65, ']'), {ErrorKind::kJson, ""}},
  };
  for (const auto& [body, failure] : cases) {
    SCOPED_TRACE(body);
    manifest.Reply(Answer(200, body));
    const auto error = Raised<Error>([&] { Check("1.0.0"); });
    EXPECT_EQ(error.Kind(), failure.first) << error.what();
    // An empty expected text means that only the error kind is compared.
    if (!failure.second.empty()) {
      EXPECT_EQ(error.what(), failure.second);
    }
  }
  // 64 levels of nesting are still JSON (and then not a manifest).
  manifest.Reply(Answer(200, std::string(64, '[') + std::string(64, ']')));
  EXPECT_EQ(Raised<InvalidDataError>([&] { Check("1.0.0"); }).what(), invalid);
}

TEST_P(DesktopReleaseCheckTest, StatusesOutsideSuccessAndRedirectsFailWithTheStatus) {
  ScriptedEndpoint moved(web.Relay(), "/moved");
  moved.Reply(Answer(200, R"({"version":"9.9.9"})"));
  for (const int status : {301, 302, 307, 308, 404, 500}) {
    // Each redirect and error carries a manifest that would count as newer, and a Location that
    // would lead to another one. Using either would yield 9.9.9 instead of the error.
    auto reply = Answer(status, R"({"version":"9.9.9"})");
    reply.headers["Location"] = "/moved";
    manifest.Reply(reply);
    EXPECT_EQ(Raised<HttpStatusError>([&] { Check("1.0.0"); }).Status(), status);
  }
  EXPECT_TRUE(moved.Requests().empty());
}

TEST_P(DesktopReleaseCheckTest, AnInstalledVersionThatDoesNotParseFailsAfterTheFetch) {
  manifest.Reply(Answer(200, R"({"version":"1.2.3"})"));
  for (const char* installed : {"abc", "1", "", "1.2.3.4.5", "v1.2.3"}) {
    const auto error = Raised<InvalidArgumentError>([&] { Check(installed); });
    EXPECT_EQ(error.what(), std::string(DesktopRelease::kBadInstalledVersionText));
  }
  // One request for each of the five bad versions: the installed version is judged after the
  // manifest has been asked for, not before.
  EXPECT_EQ(manifest.Requests().size(), 5u);
}

TEST_P(DesktopReleaseCheckTest, ARefusedRelayAddressSendsNothing) {
  manifest.Reply(Answer(200, R"({"version":"1.2.3"})"));
  // A relay address may not carry a path, even when the host and port are right.
  const std::string other_path = web.Address() + "base/";
  const auto error = Raised<InvalidArgumentError>([&] { CheckAt(other_path, "1.0.0"); });
  EXPECT_EQ(error.what(), std::string(kBadRelayText));
  EXPECT_THROW(CheckAt("http://relay.example/", "1.0.0"), InvalidArgumentError);
  EXPECT_TRUE(manifest.Requests().empty());
}

TEST_P(DesktopReleaseCheckTest, SilenceEndsAtTheTimeLimitAndCancellationIsTheCallers) {
  auto silent = Answer(200, R"({"version":"9.9.9"})");
  // The reply is held back far beyond the limit set below, so the limit is what ends the wait.
  silent.delay = 1h;
  manifest.Reply(silent);
  web.Settings().time_limit = 300ms;
  EXPECT_THROW(Check("1.0.0"), TimeoutError);

  auto stalled = Answer(200, R"({"vers)");
  // Six bytes of a promised hundred arrive, which leaves the check waiting in the middle of the
  // body.
  stalled.declared_length = 100;
  manifest.Reply(stalled);
  EXPECT_THROW(Check("1.0.0"), TimeoutError);

  // The caller's token ends a check too, and then as a cancellation rather than a time-out.
  web.Settings().time_limit = 1h;
  CancellationSource cancel;
  // The timer runs on the same io_context as the check, so it can fire while the check is waiting.
  // With the limit at an hour, cancellation is the only thing that can end the wait after 100 ms.
  asio::steady_timer timer(io, 100ms);
  timer.async_wait([&cancel](const boost::system::error_code&) { cancel.Cancel(); });
  try {
    Check("1.0.0", cancel.Token());
    ADD_FAILURE() << "no error";
  } catch (const TimeoutError&) {
    // This handler stands first so that a time-out is reported even if its type also counts as a
    // cancellation.
    ADD_FAILURE() << "a cancellation became a time-out";
  } catch (const OperationCanceledError&) {
  }
}

TEST_P(DesktopReleaseCheckTest, ChecksMayRunAtTheSameTime) {
  manifest.Reply(Answer(200, R"({"version":"9.9.9"})"));
  auto first = asio::co_spawn(io, DesktopRelease::Check("1.0.0", web.Address(), {}, web.Settings()),
                              asio::use_future);
  auto second = asio::co_spawn(
      io, DesktopRelease::Check("9.9.9", web.Address(), {}, web.Settings()), asio::use_future);
  // Both checks are spawned before the context runs, so a single run carries them side by side.
  // The futures are ready once it returns, and the differing results show that the installed
  // versions were not mixed up.
  io.run();
  EXPECT_EQ(first.get(), "9.9.9");
  EXPECT_EQ(second.get(), std::nullopt);
}

TEST(DesktopReleaseSharedClientTest, VerifiesTheRelayAgainstTheSystemsAuthoritiesOnly) {
  // The built-in client trusts no test CA: a relay with a throw-away certificate is refused.
  asio::io_context io;
  WebRelay web(true);
  ScriptedEndpoint manifest(web.Relay(), std::string(DesktopRelease::kManifestPath));
  manifest.Reply(Answer(200, R"({"version":"9.9.9"})"));
  // No settings are passed here, unlike in the fixture, which is what selects the built-in client.
  EXPECT_THROW(RunToEnd(io, DesktopRelease::Check("1.0.0", web.Address(), {})), HttpRequestError);
  // The connection fails during the TLS handshake, before an HTTP request could be sent.
  EXPECT_TRUE(manifest.Requests().empty());
}

}  // namespace
}  // namespace Velarn::Core
