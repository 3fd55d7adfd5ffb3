// The page bridge with the real host session (on a scripted desktop) and the relay double on loopback, and
// a scripted shell: the protocol's refusals, the session's state pushed to the page, sign-in, and the
// shell's callbacks with what they may and may not touch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/app_texts.h"
#include "app/bridge/bridge_protocol.h"
#include "app/bridge/page_bridge.h"
#include "app/bridge/shell_services.h"
#include "app/core_host.h"
#include "app/core_runtime.h"
#include "app/preferences.h"
#include "app_test_support.h"
#include "core/base/errors.h"
#include "core/endpoints/operator_login.h"
#include "core/transfer/file_transfer.h"
#include "core/wire/connection_texts.h"
#include "core/wire/shared_constants.h"
#include "core/support/fake_platform.h"
#include "support/relay/failing_relay.h"
#include "support/relay/relay_double.h"
#include "support/relay/relay_service.h"
#include "support/waiting.h"

namespace Velarn::App {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Testing::Eventually;

// The shell's services with a keyring in memory, the preferences in a temporary folder and scripted dialogs.
class ScriptedShell final : public IShellServices {
 public:
  // The preferences sit one folder below the given one. A later test puts a plain file in that
  // folder's place to make writing fail.
  explicit ScriptedShell(const std::filesystem::path& config) : prefs_(config / "velarn" / "preferences.json") {}

  [[nodiscard]] std::string BuiltInRelay() const override { return "https://built-in.example/"; }
  Preferences& Prefs() override { return prefs_; }
  // Runs on a worker thread, so the fields it shares with the test are used under the mutex. A
  // call counts even when the scripted failure makes it throw, so a count of zero proves that the
  // keyring was not asked at all.
  std::optional<std::string> ReadLogin(const std::string& key) override {
    std::lock_guard lock(mutex);
    ++keyring_calls;
    // Lets the test of a bridge that goes away recognise this worker when it later posts its
    // answer.
    reader = std::this_thread::get_id();
    if (keyring_failure) throw Core::InvalidOperationError(*keyring_failure);
    const auto found = keyring.find(key);
    return found != keyring.end() ? std::optional(found->second) : std::nullopt;
  }
  void SaveLogin(const std::string& key, const std::optional<std::string>& value) override {
    std::lock_guard lock(mutex);
    ++keyring_calls;
    if (keyring_failure) throw Core::InvalidOperationError(*keyring_failure);
    // No value means delete, and deleting a key that is absent is no failure.
    if (value) {
      keyring[key] = *value;
    } else {
      keyring.erase(key);
    }
  }
  // Answers before it returns, with no dialog in between. An unset choice stands for a cancelled
  // picker; the test sets it between calls.
  void PickFile(std::function<void(std::optional<PickedFile>, std::exception_ptr)> done) override {
    done(picked, nullptr);
  }
  // The name is recorded under the lock, but the answer is given after the lock is released. The
  // mutex is not recursive, so a completion that came back into a locking method of this class
  // would otherwise block itself. The two methods below keep the same order.
  void SaveFile(std::string name, std::function<void(std::optional<std::string>, std::exception_ptr)> done) override {
    {
      std::lock_guard lock(mutex);
      save_names.push_back(name);
    }
    done(save_to, nullptr);
  }
  void RevealFile(std::string path, std::function<void(std::exception_ptr)> done) override {
    {
      std::lock_guard lock(mutex);
      revealed.push_back(path);
    }
    done(nullptr);
  }
  void OpenLink(std::string uri, std::function<void(bool)> done) override {
    {
      std::lock_guard lock(mutex);
      links.push_back(uri);
    }
    done(launcher_works);
  }
  void EnsureStatusBar() override {
    // Counted before the scripted failure, so a failed request is still seen as a request.
    ++status_bars;
    if (status_bar_fails) throw Core::InvalidOperationError(std::string(kStatusBarFailedText));
  }

  std::mutex mutex;
  std::map<std::string, std::string> keyring;
  std::optional<std::string> keyring_failure;
  int keyring_calls = 0;
  std::thread::id reader;  // the worker thread of the latest read
  std::optional<PickedFile> picked;
  std::vector<std::string> save_names;
  std::optional<std::string> save_to;
  std::vector<std::string> revealed;
  std::vector<std::string> links;
  bool launcher_works = true;
  int status_bars = 0;
  bool status_bar_fails = false;

 private:
  Preferences prefs_;
};

// One parsed answer: a successful call fills the result, a failed one the kind and the message,
// and the other side stays empty.
struct Reply {
  json::value id;
  bool ok = false;
  json::value result;
  std::string kind;
  std::string message;
};

class PageBridgeTest : public testing::Test {
 protected:
  PageBridgeTest() : PageBridgeTest(Core::Timings::Default()) {}
  explicit PageBridgeTest(const Core::Timings& timings_of_core)
      : timings(timings_of_core),
        core{std::make_unique<Testing::FakePlatform>(), (temp.Path() / "state").string(), timings} {
    dispatcher.Run([this] {
      bridge = std::make_unique<PageBridge>(core, shell, dispatcher, [this](std::string text) {
        std::lock_guard lock(mutex);
        events.push_back(json::parse(text).as_object());
      });
    });
  }
  ~PageBridgeTest() override {
    dispatcher.Run([this] { bridge.reset(); });
    core.Shutdown(std::chrono::seconds(10));
  }

  // Sends one message as the page would and waits for its reply.
  Reply Send(const std::string& message) {
    // Shared with the callback, because an answer may come after this function has given up
    // waiting and returned.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto calls = std::make_shared<int>(0);
    dispatcher.Post([this, message, answer, calls] {
      bridge->Handle(message, [answer, calls](std::string text) {
        // Setting a promise twice throws, so a second answer is counted but not stored.
        if (++*calls == 1) answer->set_value(std::move(text));
      });
    });
    auto future = answer->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << message;
    const auto reply = json::parse(future.get()).as_object();
    // A reply without an id or an ok member makes the lookup throw, which fails the test.
    Reply parsed{reply.at("id"), reply.at("ok").as_bool()};
    if (parsed.ok) {
      parsed.result = reply.at("result");
    } else {
      parsed.kind = std::string(reply.at("error").at("kind").as_string());
      parsed.message = std::string(reply.at("error").at("message").as_string());
    }
    return parsed;
  }

  // Numbers its calls 1, 2, 3 and so on. Tests that need a certain id or a malformed call use Send
  // with their own text.
  Reply Call(const std::string& method, json::array args = {}) {
    return Send(json::serialize(json::object{{"id", ++next_id}, {"method", method}, {"args", std::move(args)}}));
  }

  // For calls that must succeed. A failure is reported with its kind and message, but the test
  // goes on with a null result.
  json::value Ok(const std::string& method, json::array args = {}) {
    auto reply = Call(method, std::move(args));
    EXPECT_TRUE(reply.ok) << method << ": " << reply.kind << " " << reply.message;
    return reply.result;
  }

  // Connects the host, and accepts a viewer's join request as the page would, until the screen is shared.
  void StartSharing() {
    Ok("connect", {relay.Address(), "Host under test"});
    // There may be no push yet, so the optional is checked before it is used. An assertion that
    // fails here leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(Eventually([&] { return LatestState() && LatestState()->at("connected") == true; }));
    service.Send(
        Core::Message{.Kind = std::string(Core::Shared::kKindRequest), .Id = "request-1", .Name = "Viewer"});
    ASSERT_TRUE(Eventually([&] { return LatestState()->at("requestId") == json::value("request-1"); }));
    Ok("decide", {true, "request-1", false});
    ASSERT_TRUE(Eventually([&] { return LatestState()->at("sharing") == true; }));
  }

  // Gives a copy of the last pushed state, so the caller can look at it without the lock. The
  // state in the reply to init is not a push and does not appear here. Calling this with the mutex
  // held would block.
  std::optional<json::object> LatestState() {
    std::lock_guard lock(mutex);
    if (events.empty()) return std::nullopt;
    return events.back().at("state").as_object();
  }

  Testing::TempFolder temp;
  Testing::RelayDouble relay;
  Testing::RelayService service{relay};
  Core::Timings timings;
  CoreHost core;
  Testing::ThreadDispatcher dispatcher;
  ScriptedShell shell{temp.Path() / "config"};
  std::unique_ptr<PageBridge> bridge;
  std::mutex mutex;
  std::vector<json::object> events;
  std::int64_t next_id = 0;
};

// Sends each bad message over one and the same bridge, so a refusal that upset the bridge would
// also spoil the cases after it. The good call at the end shows that it still works.
TEST_F(PageBridgeTest, RefusesEveryMalformedCallAndKeepsAnswering) {
  // 71,680 bytes that are not JSON either. The expected text is the one for size, so the size has
  // to be checked before parsing.
  const std::string big(70 * 1024, 'x');
  // An address of 3,017 characters: too long as an argument, while the whole message stays far
  // smaller than the oversized one above.
  const std::string long_relay = "https://" + std::string(3000, 'a') + ".example/";
  struct Case {
    std::string message;
    json::value id;  // null: the call had no usable id
    std::string kind;
    // Empty when the text is not compared, as for the JSON error whose wording is not fixed here.
    std::string_view text;
  };
  const Case cases[] = {
      {"not json", nullptr, "Bridge", Bridge::kNotJsonText},
      {"{\"id\":1,", nullptr, "Bridge", Bridge::kNotJsonText},
      {big, nullptr, "Bridge", Bridge::kTooLargeText},
      {"[1,2]", nullptr, "Bridge", Bridge::kBadCallText},
      {"\"init\"", nullptr, "Bridge", Bridge::kBadCallText},
      {R"({"method":"init","args":[]})", nullptr, "Bridge", Bridge::kBadCallText},
      {R"({"id":"1","method":"init","args":[]})", nullptr, "Bridge", Bridge::kBadCallText},
      {R"({"id":-1,"method":"init","args":[]})", nullptr, "Bridge", Bridge::kBadCallText},
      {R"({"id":1.5,"method":"init","args":[]})", nullptr, "Bridge", Bridge::kBadCallText},
      {R"({"id":9007199254740992,"method":"init","args":[]})", nullptr, "Bridge", Bridge::kBadCallText},
      {R"({"id":7,"method":"init"})", 7, "Bridge", Bridge::kBadCallText},
      {R"({"id":7,"method":"init","args":{}})", 7, "Bridge", Bridge::kBadCallText},
      {R"({"id":7,"method":5,"args":[]})", 7, "Bridge", Bridge::kBadCallText},
      {R"({"id":7,"method":"init","args":[],"extra":1})", 7, "Bridge", Bridge::kBadCallText},
      // A member named twice: the call says two things, and the bridge acts on neither.
      {R"({"id":1,"method":"init","args":[],"args":[]})", 1, "Bridge", Bridge::kBadCallText},
      {R"({"id":1,"method":"formatDisk","method":"init","args":[]})", 1, "Bridge", Bridge::kBadCallText},
      {R"({"id":1,"id":2,"method":"init","args":[]})", nullptr, "Bridge", Bridge::kBadCallText},
      {R"({"id":1,"id":1,"method":"init","args":[]})", nullptr, "Bridge", Bridge::kBadCallText},
      {R"({"id":1,"method":"init","\u0061rgs":[],"args":[]})", 1, "Bridge", Bridge::kBadCallText},
      {R"({"id":8,"method":"formatDisk","args":[]})", 8, "Bridge", Bridge::kUnknownCallText},
      {R"({"id":8,"method":"constructor","args":[]})", 8, "Bridge", Bridge::kUnknownCallText},
      {R"({"id":9,"method":"connect","args":["https://relay.example/"]})", 9, "Bridge", Bridge::kBadArgumentsText},
      {R"({"id":9,"method":"connect","args":["https://relay.example/","a","b"]})", 9, "Bridge",
       Bridge::kBadArgumentsText},
      {R"({"id":9,"method":"connect","args":["https://relay.example/",5]})", 9, "Bridge", Bridge::kBadArgumentsText},
      {R"({"id":9,"method":"connect","args":[null,"name"]})", 9, "Bridge", Bridge::kBadArgumentsText},
      {R"({"id":9,"method":"relayUri","args":[")" + long_relay + R"("]})", 9, "Bridge", Bridge::kBadArgumentsText},
      {R"({"id":9,"method":"disconnect","args":[true]})", 9, "Bridge", Bridge::kBadArgumentsText},
      {R"({"id":9,"method":"saveLogin","args":["https://relay.example/",{"username":"a"}]})", 9, "Bridge",
       Bridge::kBadArgumentsText},
      {R"({"id":9,"method":"saveLogin","args":["https://relay.example/",{"username":"a","password":1}]})", 9,
       "Bridge", Bridge::kBadArgumentsText},
      {R"({"id":9,"method":"saveLogin","args":["https://relay.example/",{"username":"a","password":"b","x":1}]})",
       9, "Bridge", Bridge::kBadArgumentsText},
      {R"({"id":9,"method":"saveLogin","args":["https://relay.example/",{"username":"a","password":"b","password":"c"}]})",
       9, "Bridge", Bridge::kBadArgumentsText},
      {R"({"id":9,"method":"saveLogin","args":["https://relay.example/",{"username":"a","username":"a","password":"b"}]})",
       9, "Bridge", Bridge::kBadArgumentsText},
      {R"({"id":9,"method":"receiveHostFile","args":["offer"]})", 9, "Bridge", Bridge::kBadArgumentsText},
      {R"({"id":9,"method":"receiveHostFile","args":[{"kind":"file-offer","id":"a","id":"b"}]})", 9, "Bridge",
       Bridge::kBadArgumentsText},
      {R"({"id":9,"method":"receiveHostFile","args":[{"kind":"file-offer","details":{"user":"a","user":"b"}}]})", 9,
       "Bridge", Bridge::kBadArgumentsText},
      {R"({"id":10,"method":"receiveHostFile","args":[{"kind":5}]})", 10, "Json", ""},
      {R"({"id":11,"method":"relayUri","args":["ftp://relay.example/"]})", 11, "InvalidArgument",
       Core::Shared::kBadRelayText},
      {R"({"id":12,"method":"loadSavedLogin","args":["not an address"]})", 12, "InvalidArgument",
       Core::Shared::kBadRelayText},
  };
  for (const auto& c : cases) {
    // Shortened, because one of the messages is 70 KiB long.
    SCOPED_TRACE(c.message.substr(0, 120));
    const auto reply = Send(c.message);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.id, c.id);
    EXPECT_EQ(reply.kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(reply.message, c.text);
    }
  }
  // None of the refused sign-in calls got as far as the keyring, not even the well-formed one with
  // a bad address.
  EXPECT_EQ(shell.keyring_calls, 0);
  // Still answering.
  EXPECT_EQ(Ok("relayUri", {"https://relay.example/"}), json::value("wss://relay.example/ws"));
}

TEST_F(PageBridgeTest, ACallFromAnotherPageIsRefusedWithItsId) {
  // Called on the class, without a bridge: the refusal needs only the message, from which it takes
  // the id. Text that cannot be parsed gives a null id, so the page still gets an answer of the
  // usual shape.
  const auto refusal = json::parse(PageBridge::Refuse(R"({"id":3,"method":"init","args":[]})")).as_object();
  EXPECT_EQ(refusal.at("id"), 3);
  EXPECT_EQ(refusal.at("ok"), false);
  EXPECT_EQ(refusal.at("error").at("message"), json::value(Bridge::kForeignPageText));
  EXPECT_EQ(json::parse(PageBridge::Refuse("garbage")).at("id"), nullptr);
}

TEST_F(PageBridgeTest, TheFirstCallGivesTheStartAndTheSessionsStateFollows) {
  auto welcome = Ok("init").as_object();
  EXPECT_FALSE(welcome.at("machineName").as_string().empty());
  // No relay is remembered in the fresh folder, so the shell's built-in address is offered.
  EXPECT_EQ(welcome.at("initialServer"), "https://built-in.example/");
  const auto& state = welcome.at("state").as_object();
  EXPECT_EQ(state.at("canHost"), true);
  EXPECT_EQ(state.at("connected"), false);
  EXPECT_EQ(state.at("deviceId"), json::value(Core::Shared::kNotRegistered));
  EXPECT_EQ(state.at("files"), nullptr);
  // Kept to show that later pushes continue the numbering of the first reply, so a page can tell
  // which of two states is newer.
  const auto first_sequence = state.at("sequence").to_number<std::uint64_t>();

  Ok("connect", {relay.Address(), "Host under test"});
  ASSERT_TRUE(Eventually([&] { return service.Devices().size() == 1; }));
  const std::string number = service.Devices().front().number;
  // The connection and the device number may become visible in different pushes, so this waits for
  // one state that has both.
  ASSERT_TRUE(Eventually([&] {
    const auto latest = LatestState();
    return latest && latest->at("connected") == true && latest->at("deviceId") == json::value(number);
  }));
  // One copy for the checks below, so that they all look at the same push even if another one
  // arrives meanwhile.
  const auto latest = *LatestState();
  EXPECT_GT(latest.at("sequence").to_number<std::uint64_t>(), first_sequence);
  EXPECT_EQ(latest.at("secret"), json::value(service.Devices().front().password));
  EXPECT_TRUE(latest.at("files").is_object());  // a connection brings its file transfer
  {
    // Pushes are numbered in order, and a burst of changes does not become one push per change.
    std::lock_guard lock(mutex);
    // Starting from zero also requires the first push to have a number above zero. Gaps are
    // allowed, repeats are not. The block ends before LatestState is used again, because that
    // takes the same mutex.
    std::uint64_t previous = 0;
    for (const auto& event : events) {
      EXPECT_GT(event.at("state").at("sequence").to_number<std::uint64_t>(), previous);
      previous = event.at("state").at("sequence").to_number<std::uint64_t>();
    }
  }

  Ok("disconnect");
  ASSERT_TRUE(Eventually([&] { return LatestState()->at("connected") == false; }));
  // After the owner disconnects, the state must say that no connection is wanted, not merely that
  // none exists at the moment.
  EXPECT_EQ(LatestState()->at("connectionEnabled"), false);
}

TEST_F(PageBridgeTest, AJoinRequestIsAnsweredAsTheOwnerSawIt) {
  Ok("connect", {relay.Address(), "Host under test"});
  ASSERT_TRUE(Eventually([&] { return LatestState() && LatestState()->at("connected") == true; }));

  // The viewer picks this name, so it holds markup: it has to reach the page as the same plain
  // characters, neither interpreted nor altered.
  service.Send(Core::Message{.Kind = std::string(Core::Shared::kKindRequest), .Id = "request-1",
                             .Name = "<b>Viewer</b>", .Control = true});
  ASSERT_TRUE(Eventually([&] { return LatestState()->at("requestId") == json::value("request-1"); }));
  EXPECT_EQ(LatestState()->at("requester"), json::value("<b>Viewer</b>"));
  EXPECT_EQ(LatestState()->at("requestedControl"), true);
  // An answer for a request the owner did not see is refused and sends nothing.
  EXPECT_EQ(Call("decide", {true, "request-0", true}).kind, "InvalidOperation");
  // Checked before the right answer is given, since that one does send an acceptance.
  EXPECT_EQ(service.CountOf(Core::Shared::kKindAccept), 0u);
  Ok("decide", {true, "request-1", true});
  // Waits, because the acceptance still has to travel to the relay after the call was answered.
  EXPECT_TRUE(service.WaitForKind(Core::Shared::kKindAccept));
}

TEST_F(PageBridgeTest, SignInAndOutAtTheRelay) {
  // The double gives a token for one password and status 401 for all others, so the two sign-ins
  // below differ only in what the relay says.
  relay.OnHttp(std::string(Core::OperatorLogin::kSignInPath), [](Testing::HttpRequest request)
                                                                   -> Testing::Task<Testing::HttpResponse> {
    const auto body = json::parse(request.body);
    if (body.at("password") == "right") co_return Testing::HttpResponse{200, R"({"token":"operator-token"})"};
    co_return Testing::HttpResponse{401, ""};
  });
  relay.OnHttp(std::string(Core::OperatorLogin::kSignOutPath),
               [](Testing::HttpRequest) -> Testing::Task<Testing::HttpResponse> {
                 co_return Testing::HttpResponse{200, ""};
               });
  EXPECT_EQ(Ok("signIn", {relay.Address(), "operator", "right"}), "operator-token");
  const auto refused = Call("signIn", {relay.Address(), "operator", "wrong"});
  EXPECT_EQ(refused.kind, "InvalidOperation");
  // The refusal reaches the page as the login's own fixed text, not as the bare HTTP status.
  EXPECT_EQ(refused.message, Core::OperatorLogin::kRefusedText);
  Ok("signOut", {relay.Address(), "operator-token"});
}

// The host session and the web requests with their time limits shrunk, so that a silent relay is
// heard from soon.
class PageBridgeFailureTest : public PageBridgeTest {
 protected:
  PageBridgeFailureTest() : PageBridgeTest(Shrunk()) {}
  static Core::Timings Shrunk() {
    Core::Timings shrunk;
    shrunk.connect_limit = std::chrono::milliseconds(1000);
    shrunk.web_request_limit = std::chrono::milliseconds(1000);
    return shrunk;
  }
};

// What the page shows of a relay that fails, on its fault line: a call's failure (here a sign-in)
// and the host session's error, each a sentence of this program that says what happened.
TEST_F(PageBridgeFailureTest, EachCommonFailureReachesThePageAsASentence) {
  for (const auto& c : Testing::CommonFailures()) {
    Testing::FailingRelay failing(c.failure);
    SCOPED_TRACE(failing.Address());
    const auto reply = Call("signIn", {failing.Address(), "operator", "secret"});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.kind, c.timed_out ? "TimedOut" : "HttpRequest");
    EXPECT_TRUE(Testing::TellsOf(reply.message, c.sentence)) << reply.message;

    Ok("connect", {failing.Address(), "Host under test"});
    // Connect clears the error before the loop is enabled, so an error seen while enabled is this
    // attempt's.
    std::string error;
    EXPECT_TRUE(Eventually([&] {
      const auto state = LatestState();
      if (!state || state->at("connectionEnabled") != true || !state->at("error").is_string())
        return false;
      error = std::string(state->at("error").as_string());
      return true;
    }));
    EXPECT_TRUE(Testing::TellsOf(error, c.sentence)) << error;
    Ok("disconnect");
    // The next case reads only states pushed after this one ended.
    ASSERT_TRUE(Eventually([&] { return LatestState()->at("connectionEnabled") == false; }));
  }
}

TEST_F(PageBridgeTest, RemembersASignInInTheKeyringAndItsRelayInThePreferences) {
  const std::string relay_a = "https://a.example/";
  const std::string relay_b = "https://b.example/";
  // The accented letter and the quotes test the way through JSON: into the keyring text and back
  // unchanged.
  const json::object credentials{{"username", "op\xC3\xA9rator"}, {"password", "s3cret \"quoted\""}};
  EXPECT_EQ(Ok("loadSavedLogin", {relay_a}), nullptr);

  Ok("saveLogin", {relay_a, credentials});
  // The stored text is compared exactly: username first, the accented letter as raw UTF-8 bytes
  // and the inner quotes escaped. The literal is in three pieces because hex escapes have no
  // effect inside a raw string.
  EXPECT_EQ(shell.keyring.at(Core::OperatorLogin::StorageKey(relay_a)),
            R"({"username":"op)" "\xC3\xA9" R"(rator","password":"s3cret \"quoted\""})");
  EXPECT_EQ(shell.Prefs().Get(kRememberedRelayKey), relay_a);
  EXPECT_EQ(Ok("loadSavedLogin", {relay_a}), credentials);
  // The same relay written another way shares the item; a new page starts with the remembered relay.
  EXPECT_EQ(Ok("loadSavedLogin", {"https://a.example"}), credentials);
  // A remembered relay takes precedence over the built-in address.
  EXPECT_EQ(Ok("init").at("initialServer"), json::value(relay_a));

  // Forgetting another relay's sign-in leaves this relay remembered.
  Ok("saveLogin", {relay_b, credentials});
  // Relay b was saved last and is the remembered one. Removing a's item must therefore leave the
  // preference alone; it is cleared only when the forgotten relay is the remembered one.
  Ok("saveLogin", {relay_a, nullptr});
  EXPECT_EQ(shell.Prefs().Get(kRememberedRelayKey), relay_b);
  EXPECT_FALSE(shell.keyring.contains(Core::OperatorLogin::StorageKey(relay_a)));
  EXPECT_EQ(Ok("loadSavedLogin", {relay_a}), nullptr);
  // Forgetting it under another form of its address forgets it.
  Ok("saveLogin", {"https://b.example", nullptr});
  EXPECT_EQ(shell.Prefs().Get(kRememberedRelayKey), std::nullopt);
  // With nothing remembered, the start falls back to the built-in address.
  EXPECT_EQ(Ok("init").at("initialServer"), "https://built-in.example/");
  Ok("saveLogin", {relay_b, nullptr});  // nothing left to forget: no failure
}

TEST_F(PageBridgeTest, ASignInThatCannotBeRememberedChangesNothingElse) {
  const json::object credentials{{"username", "operator"}, {"password", "secret"}};
  Ok("saveLogin", {"https://a.example/", credentials});

  // Both reading and saving fail from here until the reset below. The text is built like the real
  // keychain error, and the page must get it unchanged.
  shell.keyring_failure = std::string(kKeychainSaveLead) + "-25291" + std::string(kKeychainClose);
  const auto failed = Call("saveLogin", {"https://b.example/", credentials});
  EXPECT_EQ(failed.kind, "InvalidOperation");
  EXPECT_EQ(failed.message, *shell.keyring_failure);
  // The failed save for b must not make b the remembered relay: the page would then start with a
  // relay whose sign-in was not stored.
  EXPECT_EQ(shell.Prefs().Get(kRememberedRelayKey), "https://a.example/");
  EXPECT_EQ(Call("loadSavedLogin", {"https://a.example/"}).kind, "InvalidOperation");
  shell.keyring_failure.reset();

  // A remembered text that is not a sign-in, and one that is the literal null.
  shell.keyring[Core::OperatorLogin::StorageKey("https://c.example/")] = "{broken";
  // Damaged text is reported as an error, whereas the literal null in the next case counts as no
  // saved sign-in.
  EXPECT_EQ(Call("loadSavedLogin", {"https://c.example/"}).kind, "Json");
  shell.keyring[Core::OperatorLogin::StorageKey("https://c.example/")] = "null";
  EXPECT_EQ(Ok("loadSavedLogin", {"https://c.example/"}), nullptr);

  // The preferences cannot be written: a clear error, and the keyring item is kept.
  std::filesystem::create_directories(temp.Path() / "config");
  // The successful save at the top may have created this folder. A plain file takes its place, so
  // nothing can be created beneath it.
  std::filesystem::remove_all(temp.Path() / "config" / "velarn");
  std::ofstream(temp.Path() / "config" / "velarn") << "in the way";
  const auto unwritable = Call("saveLogin", {"https://d.example/", credentials});
  EXPECT_EQ(unwritable.kind, "Io");
  EXPECT_TRUE(unwritable.message.starts_with(kPreferencesFailedText)) << unwritable.message;
  // The call failed as a whole, yet the sign-in can be loaded: the failure to write the
  // preferences does not undo the keyring's part.
  EXPECT_EQ(Ok("loadSavedLogin", {"https://d.example/"}), credentials);
}

TEST_F(PageBridgeTest, HostFileCallbacksNeedWhatTheyActOn) {
  // A cancelled picker is no failure; there is no offer to accept before the host session has a transfer.
  EXPECT_EQ(Ok("sendHostFile"), nullptr);
  // A complete offer, so the refusal comes from the missing transfer and not from the shape of the
  // argument.
  const json::object offer{{"kind", "file-offer"}, {"id", "t1"}, {"name", "report.pdf"}, {"size", 5}};
  const auto no_offer = Call("receiveHostFile", {offer});
  EXPECT_EQ(no_offer.kind, "InvalidOperation");
  EXPECT_EQ(no_offer.message, kNoTransferText);
  // The refusal comes before the save panel, so the owner is not asked where to put a file that
  // cannot arrive.
  EXPECT_TRUE(shell.save_names.empty());

  // A picked file with no host session yet.
  shell.picked = PickedFile{(temp.Path() / "x").string(), "x"};
  // The picked file does not exist either, but the missing transfer is what gets reported.
  const auto no_transfer = Call("sendHostFile");
  EXPECT_EQ(no_transfer.kind, "InvalidOperation");
  EXPECT_EQ(no_transfer.message, kNoTransferText);

  // Only the file just received may be shown.
  for (const json::value& path : {json::value("/etc/passwd"), json::value(nullptr)}) {
    // Null is tried as well because nothing has been received yet: "no path" must not count as
    // equal to "no received file".
    const auto refused = Call("openReceivedFile", {path});
    EXPECT_EQ(refused.kind, "InvalidArgument");
    EXPECT_EQ(refused.message, kNotReceivedFileText);
  }
  // Neither path reached the shell, so the refusal came before the file manager was asked.
  EXPECT_TRUE(shell.revealed.empty());
}

TEST_F(PageBridgeTest, OnlyTheOfferTheOwnerSawIsAccepted) {
  // Stops this test if the helper failed, since its own assertions return only from the helper.
  ASSERT_NO_FATAL_FAILURE(StartSharing());

  const std::string id(32, 'a');
  service.Send(Core::Message{.Kind = std::string(Core::Shared::kTransferOffer), .Id = id, .Name = "report.pdf",
                             .Size = 5, .Hash = std::string(64, 'b')});
  // The files member can be null, so its type is checked before looking inside. The copy of the
  // state is kept in a local because the reference points into it.
  ASSERT_TRUE(Eventually([&] {
    const auto state = LatestState();
    const auto& files = state->at("files");
    return files.is_object() && files.at("pending").is_object();
  }));

  // Another offer than the one waiting: refused before any panel opens.
  const auto other = Call("receiveHostFile", {json::object{{"kind", "file-offer"}, {"id", std::string(32, 'c')}}});
  EXPECT_EQ(other.kind, "InvalidOperation");
  EXPECT_EQ(other.message, kOfferChangedText);
  EXPECT_TRUE(shell.save_names.empty());

  // The waiting one: the panel proposes the offer's own name, whatever the page sent, and a cancelled panel
  // leaves the offer waiting.
  const json::object seen{{"kind", "file-offer"}, {"id", id}, {"name", "../../.bashrc"}};
  EXPECT_EQ(Ok("receiveHostFile", {seen}), nullptr);
  EXPECT_EQ(shell.save_names, std::vector<std::string>{"report.pdf"});
  // No target was set, so the panel counted as cancelled, and nothing was sent to the viewer.
  EXPECT_EQ(service.CountOf(Core::Shared::kTransferAccept), 0u);

  // With a target chosen, the same offer can still be accepted, which shows that cancelling did
  // not use it up.
  shell.save_to = (temp.Path() / "report.pdf").string();
  EXPECT_EQ(Ok("receiveHostFile", {seen}), nullptr);
  EXPECT_TRUE(service.WaitForKind(Core::Shared::kTransferAccept));
}

// A picked file in a shared folder swapped for a pipe after the pick: the offer ends in a clear error and the
// host goes on answering. The swap races the offers many times over; an open that waited on the pipe would
// hold the core's thread for good (a watchdog lets it go, so that this fails instead of hanging).
TEST_F(PageBridgeTest, APickedFileSwappedForAPipeIsRefusedAndTheHostGoesOnAnswering) {
  ASSERT_NO_FATAL_FAILURE(StartSharing());

  const auto folder = temp.Path() / "shared";
  std::filesystem::create_directories(folder);
  const auto picked = folder / "report.pdf";
  const auto file = folder / "file";
  const auto pipe = folder / "pipe";
  std::ofstream(file) << "12345";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The shell hands over only the path, so what lies there can change between the pick and the
  // moment the file is opened.
  shell.picked = PickedFile{picked.string(), "report.pdf"};
  const std::string not_regular(Core::TransferTexts::kNotRegularFile);

  // A pipe at the picked path when the offer opens it.
  std::filesystem::create_hard_link(pipe, picked);
  // The certain case first, without a race: the path is already a pipe, and the call has to come
  // back with an error instead of waiting for a writer.
  const auto at_once = Call("sendHostFile");
  EXPECT_EQ(at_once.kind, "Io");
  EXPECT_EQ(at_once.message, not_regular);

  // The path flips between the file and the pipe while offers are made.
  std::atomic<bool> stop = false;
  std::atomic<int> released = 0;
  // Time of the latest answer in steady clock ticks, shared with the watchdog, which treats them
  // as nanoseconds.
  std::atomic<std::int64_t> last_reply = std::chrono::steady_clock::now().time_since_epoch().count();
  std::thread swapper([&] {
    const auto next = folder / "next";
    for (int i = 0; !stop; ++i) {
      // Starts with the file because the path is a pipe at this point, and then alternates.
      // Renaming between two links to the same file does nothing and would leave "next" behind,
      // after which each further link would fail. Since rename replaces its target in one step,
      // the picked path exists throughout, either as the file or as the pipe.
      const auto& from = i % 2 == 0 ? file : pipe;
      if (::link(from.c_str(), next.c_str()) == 0) ::rename(next.c_str(), picked.c_str());
    }
  });
  std::thread watchdog([&] {
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto quiet = std::chrono::steady_clock::now().time_since_epoch().count() - last_reply;
      // Three seconds without an answer count as stuck, well within the thirty seconds that Send
      // waits.
      if (quiet < std::chrono::nanoseconds(std::chrono::seconds(3)).count()) continue;
      // Opening the write end succeeds only while someone waits on the read end.
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) {
        // Opening the pipe for writing also lets the waiting reader continue, so the call returns
        // and the loop below ends on this count.
        ++released;
        ::close(writer);
      }
    }
  });
  int offered = 0;
  // Either outcome is right for a single attempt, depending on what the path was at that moment.
  // Wrong are a different error text and a wait on the pipe.
  for (int attempt = 0; attempt < 200 && released == 0; ++attempt) {
    const auto reply = Call("sendHostFile");
    last_reply = std::chrono::steady_clock::now().time_since_epoch().count();
    if (reply.ok) {
      ++offered;
      // Withdraws the offer so that the next attempt starts without a transfer under way.
      Ok("cancelFile");
    } else {
      EXPECT_EQ(reply.message, not_regular) << reply.kind;
    }
  }
  // Both threads use locals of this test by reference, so they are stopped and joined before it
  // goes on.
  stop = true;
  swapper.join();
  watchdog.join();
  EXPECT_EQ(released, 0) << "an offer waited on the pipe, holding the core's thread";
  // One offer at the relay for each successful call, so a refused attempt sent nothing.
  EXPECT_EQ(service.CountOf(Core::Shared::kTransferOffer), static_cast<std::size_t>(offered));

  // The host still answers the relay.
  service.Send(Core::Message{.Kind = std::string(Core::Shared::kKindRequest), .Id = "request-2", .Name = "Other"});
  EXPECT_TRUE(Eventually([&] { return LatestState()->at("requestId") == json::value("request-2"); }));
}

TEST_F(PageBridgeTest, DevicePageLinksReachTheLauncherOnlyWhenSafe) {
  Ok("openDevicePanel", {"https://relay.example/device?token=abc"});
  // The link arrives unchanged, including its query.
  EXPECT_EQ(shell.links, std::vector<std::string>{"https://relay.example/device?token=abc"});
  // A local file, an unencrypted address and a link without a scheme: each is refused before the
  // launcher sees it, as the count below confirms.
  for (const char* link : {"file:///etc/passwd", "http://relay.example/x", "relative/link"}) {
    EXPECT_EQ(Call("openDevicePanel", {link}).kind, "InvalidArgument") << link;
  }
  EXPECT_EQ(shell.links.size(), 1u);
  shell.launcher_works = false;
  // A good link that the launcher could not open is an error for the page, not a silent success.
  const auto failed = Call("openDevicePanel", {"https://relay.example/device"});
  EXPECT_EQ(failed.kind, "InvalidOperation");
  EXPECT_EQ(failed.message, kOpenPanelFailedText);
}

// The page goes (its window's web view is replaced) while another thread holds the bridge for a moment,
// an answer on its way to the dispatcher: a state push queued before the bridge went reaches nobody.
TEST_F(PageBridgeTest, NothingReachesThePageOnceItsBridgeIsGone) {
  Ok("init");
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int posts = 0;
    bool holding = false;
    bool release = false;
    bool released = false;
  };
  const auto gate = std::make_shared<Gate>();
  // The hook runs on the thread that posts, which is how it can recognise the keyring's worker and
  // hold it there. The shell's mutex is released before the gate's is taken, so the two are not
  // held together.
  dispatcher.OnPost([gate, &shell = shell] {
    bool is_reader = false;
    {
      std::lock_guard lock(shell.mutex);
      is_reader = std::this_thread::get_id() == shell.reader;
    }
    std::unique_lock lock(gate->mutex);
    ++gate->posts;
    gate->changed.notify_all();
    // Other threads are only counted and go on at once; holding them too would stop the state push
    // this test waits for.
    if (!is_reader) return;
    // The keyring's worker, answering with the bridge in its hand: held here until the test lets go.
    gate->holding = true;
    // The time limit keeps a failed test from holding the worker for good.
    gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->release; });
    gate->released = true;
    gate->changed.notify_all();
  });
  const std::string read = R"({"id":1,"method":"loadSavedLogin","args":["https://relay.example/"]})";
  dispatcher.Post([this, read] { bridge->Handle(read, [](std::string) {}); });
  {
    // From here on the worker is known to be stopped while posting its answer.
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->holding; }));
  }

  // On the dispatcher's thread: a state change's push is queued, then the bridge goes before it runs.
  int queued_before = 0;
  {
    std::lock_guard lock(gate->mutex);
    queued_before = gate->posts + 1;  // the post just below counts too
  }
  std::size_t delivered = 0;
  std::promise<bool> gone;
  // This task occupies the dispatcher's thread until the bridge is gone. A state push posted
  // meanwhile can be queued but cannot run, which is exactly the order under test. If the count
  // was 2, queued_before is 3: this post makes it 3, and the next one, 4, ends the wait.
  dispatcher.Post([&] {
    std::unique_lock lock(gate->mutex);
    const bool queued =
        gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->posts > queued_before; });
    // The hook needs the gate's mutex, so it is released before the bridge is destroyed; threads
    // that post meanwhile are not blocked by this task.
    lock.unlock();
    bridge.reset();
    {
      std::lock_guard events_lock(mutex);
      // Taken on the dispatcher's thread right after the bridge went, so an event beyond this
      // number was delivered too late.
      delivered = events.size();
    }
    gone.set_value(queued);
  });
  // Started directly on the core, because the dispatcher is busy and could not carry a call from
  // the page. Only the state change matters here, so the outcome of the connection is ignored.
  asio::co_spawn(core.runtime().Executor(), core.Agent().Connect(relay.Address(), "Host under test"),
                 asio::detached);
  // Without a queued push the final comparison would prove nothing, so the test stops here in that
  // case.
  ASSERT_TRUE(gone.get_future().get()) << "no state push was queued";
  {
    std::unique_lock lock(gate->mutex);
    // Now the worker goes on with its answer, at a time when the test has already dropped the
    // bridge.
    gate->release = true;
    gate->changed.notify_all();
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->released; }));
  }
  dispatcher.Run([] {});  // what was queued before has run
  dispatcher.OnPost(nullptr);
  std::lock_guard lock(mutex);
  EXPECT_EQ(events.size(), delivered);
}

TEST_F(PageBridgeTest, TheFirstRenderAsksForTheStatusItem) {
  // A null result is the whole answer: the page learns only that the request went through.
  EXPECT_EQ(Ok("ready"), nullptr);
  EXPECT_EQ(shell.status_bars, 1);
  shell.status_bar_fails = true;
  // A failure to show the item comes back as the error of this call, with the shell's own text.
  const auto failed = Call("ready");
  EXPECT_EQ(failed.kind, "InvalidOperation");
  EXPECT_EQ(failed.message, kStatusBarFailedText);
}

}  // namespace
}  // namespace Velarn::App
