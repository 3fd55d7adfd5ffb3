// The host's registration, device state files, reconnection with back-off and its handling of bad
// relay input, against the relay double over loopback.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/endpoints/desktop_release.h"
#include "core/host/agent_texts.h"
#include "core/host/device_state.h"
#include "core/support/host_fixture.h"
#include "core/wire/connection_texts.h"
#include "core/wire/message_json.h"
#include "support/relay/failing_relay.h"
#include "support/test_files.h"

namespace Velarn::Core {
namespace {

using namespace std::chrono_literals;
using Testing::HostFixture;
using Testing::ReadFile;
using Testing::RelayService;
namespace fs = std::filesystem;

// The mask keeps the set-id and sticky bits along with the nine permission bits, so a comparison
// with 0600 covers them too. A path that stat cannot reach gives 0, which equals none of the modes
// expected in these tests.
unsigned Mode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Copies the matches in their original order, so that `registers[1]` is the second registration
// and `back()` the latest one.
std::vector<Message> OfKind(const std::vector<Message>& messages, std::string_view kind) {
  std::vector<Message> found;
  for (const auto& m : messages) {
    if (m.Kind == kind) found.push_back(m);
  }
  return found;
}

// Puts `text` at `path` as this program keeps a state file: owner-only, and complete once it appears.
void WritePrivate(const std::string& path, const std::string& text) {
  // A host may already be waiting for `path`, so the text is finished under a side name first. The
  // rename then makes content and mode appear in one step.
  const auto partial = path + ".partial";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode is set and it is renamed.
  std::ofstream(partial, std::ios::binary) << text;
  ::chmod(partial.c_str(), 0600);
  fs::rename(partial, path);
}

using HostRegistrationTest = HostFixture;

TEST_F(HostRegistrationTest, RegistersAndKeepsItsTokenOwnerOnly) {
  ConnectAndRegister("Front desk");
  const auto devices = service_.Devices();
  ASSERT_EQ(devices.size(), 1u);
  const auto snapshot = agent_->Snapshot();
  EXPECT_EQ(snapshot.DeviceId, devices[0].number);
  EXPECT_EQ(snapshot.Secret, devices[0].password);
  EXPECT_EQ(snapshot.Status, AgentTexts::kRegistered);
  EXPECT_FALSE(snapshot.Error);
  EXPECT_TRUE(snapshot.Connected);
  EXPECT_TRUE(snapshot.ConnectionEnabled);

  const auto registers = OfKind(service_.FromHosts(), Shared::kKindRegister);
  ASSERT_EQ(registers.size(), 1u);
  const auto& reg = registers[0];
  EXPECT_EQ(reg.Name, "Front desk");
  EXPECT_EQ(reg.Platform, AgentClient::DevicePlatform());
  EXPECT_TRUE(reg.Control);
  EXPECT_EQ(reg.Text, DesktopRelease::Version());
  // Token is optional: absent means that there was no state file, which differs from a token that
  // is present but empty.
  EXPECT_FALSE(reg.Token);  // no state file yet
  EXPECT_FALSE(reg.Action);
  EXPECT_FALSE(reg.PreviousToken);
  ASSERT_TRUE(reg.Details);
  EXPECT_EQ(reg.Details->PublicAddress, Shared::kNoValue);

  // The file holds the relay's token and nothing else, not even a line end. The lock file stays
  // beside it with its own owner-only mode, while the temporary name is gone.
  EXPECT_EQ(ReadFile(StatePath()), devices[0].token);
  EXPECT_EQ(Mode(StatePath()), 0600u);
  EXPECT_EQ(Mode(StateDirectory()), 0700u);
  EXPECT_EQ(Mode(StatePath() + std::string(AgentTexts::kLockSuffix)), 0600u);
  EXPECT_FALSE(fs::exists(StatePath() + std::string(AgentTexts::kTemporarySuffix)));
  // The relay lock guards only the handshake: it is free once the registration was handled.
  EXPECT_TRUE(DeviceState::RelayLock::TryTake(StatePath()));
}

TEST_F(HostRegistrationTest, BacksOffDoublingToItsCeilingThenReRegistersWithTheStoredToken) {
  relay_.RefuseWebSockets(true);
  // Created before the first attempt, so that its measurements cover each of the waits checked
  // below.
  Testing::LatenessProbe probe(io_);
  Run(agent_->Connect(relay_.Address(), "Desk"));
  // Connect returns after the first failed attempt, with the failure recorded.
  EXPECT_TRUE(agent_->Snapshot().Error);
  const std::string prefix(AgentTexts::kRetryPrefix);
  // Reads the whole history instead of the current status, since a retry line is soon replaced by
  // the next attempt. Only the part after the prefix is kept, such as "0.04 s.".
  auto retries = [&] {
    std::vector<std::string> seen;
    for (const auto& s : History()) {
      if (s.Status.starts_with(prefix)) seen.push_back(s.Status.substr(prefix.size()));
    }
    return seen;
  };
  // Six lines are needed to see the ceiling hold: the fifth delay would double to 640 ms and is
  // cut to 600 ms, and the sixth stays there.
  ASSERT_TRUE(WaitFor([&](const auto&) { return retries().size() >= 6; }, 10s));
  relay_.RefuseWebSockets(false);
  ASSERT_TRUE(WaitFor([](const auto& s) { return s.Status == AgentTexts::kRegistered; }, 10s));

  // 2, 4, 8, 16, 30, 30 seconds, shrunk: 40 ms doubling up to 600 ms.
  const std::vector<std::string> expected{"0.04 s.", "0.08 s.", "0.16 s.",
                                          "0.32 s.", "0.6 s.",  "0.6 s."};
  const auto seen = retries();
  // The host may fail again between the sixth line and the moment the relay accepts connections,
  // so there can be more than six and only the first six are compared.
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6), expected);
  // Each wait, from the retry line to the next attempt's start, lasts what the line says: never less, and no
  // longer than the core thread's own measured delays allow.
  const std::vector<std::chrono::milliseconds> waits{40ms, 80ms, 160ms, 320ms, 600ms, 600ms};
  const auto timeline = Timeline();
  std::size_t wait = 0;
  for (std::size_t i = 0; i < timeline.size() && wait < waits.size(); ++i) {
    if (!timeline[i].state.Status.starts_with(prefix)) continue;
    // Pairs a retry line with the first connecting status after it. `wait` moves on only at retry
    // lines, so it stays in step with the expected delays whatever other entries lie between.
    const auto next = std::find_if(timeline.begin() + static_cast<long>(i), timeline.end(),
                                   [](const auto& entry) { return entry.state.Status == AgentTexts::kConnecting; });
    ASSERT_NE(next, timeline.end());
    const auto took = next->at - timeline[i].at;
    EXPECT_GE(took, waits[wait]) << "wait " << wait;
    // The upper bound is the promised delay plus 25 ms plus the worst lateness the probe saw in
    // that same span, so a busy machine widens only the waits it disturbed.
    EXPECT_LE(took, waits[wait] + 25ms + probe.Worst(timeline[i].at, next->at)) << "wait " << wait;
    ++wait;
  }
  EXPECT_EQ(wait, waits.size());

  // The relay drops the registered host: it comes back after twice the first delay, with its token.
  const auto token = service_.Devices().at(0).token;
  // Taken before the drop, this count is also the index of the first upgrade request that follows
  // it.
  const auto attempts = relay_.UpgradeTimes().size();
  const auto dropped_at = std::chrono::steady_clock::now();
  service_.Drop();
  ASSERT_TRUE(service_.WaitForKind(Shared::kKindRegister, 2));
  const auto after_drop = relay_.UpgradeTimes();
  ASSERT_GT(after_drop.size(), attempts);
  // With a first delay of 40 ms, the new attempt may come no earlier than 75 ms after the drop.
  EXPECT_GE(after_drop[attempts] - dropped_at, 2 * timings_.backoff_first - 5ms);
  const auto registers = OfKind(service_.FromHosts(), Shared::kKindRegister);
  EXPECT_EQ(registers.back().Token, token);
  ASSERT_TRUE(WaitFor([&](const auto& s) { return s.Status == AgentTexts::kRegistered; }));
  EXPECT_EQ(service_.Devices().size(), 1u);  // the same device, not a new one
  // The successful registration brought the delay down from its 600 ms ceiling, so the drop is
  // followed by 80 ms and not by another 0.6 s.
  EXPECT_EQ(retries().back(), "0.08 s.");
}

TEST_F(HostRegistrationTest, EmptyStateFileIsSentAsAnEmptyToken) {
  fs::create_directories(StateDirectory());
  WritePrivate(StatePath(), "");
  ConnectAndRegister();
  const auto registers = OfKind(service_.FromHosts(), Shared::kKindRegister);
  ASSERT_EQ(registers.size(), 1u);
  // An empty file is not treated as a missing one: the token is present in the message and holds
  // "", where a host without a state file leaves it out.
  EXPECT_EQ(registers[0].Token, "");
}

TEST_F(HostRegistrationTest, AFifoAtTheTokenPathIsRefusedWithoutBlockingTheHost) {
  fs::create_directories(StateDirectory());
  // A plain open of a FIFO for reading blocks until somebody opens it for writing, which nobody
  // does here. A host that opened it that way would never return from Connect.
  ASSERT_EQ(::mkfifo(StatePath().c_str(), 0600), 0);
  Run(agent_->Connect(relay_.Address(), "Desk"));  // returns: the attempt ended instead of hanging
  const auto refused = std::string(AgentTexts::kStateNotRegular) + StatePath();
  ASSERT_TRUE(WaitSeen([&](const auto& s) { return s.Error == refused; }));
  // The state file is read before the registration is sent, so a refused path means that the relay
  // hears nothing.
  EXPECT_EQ(service_.CountOf(Shared::kKindRegister), 0u);
  // The FIFO is still there and would stop each further attempt as well, so the retries are ended
  // here.
  Run(agent_->Disconnect());
}

TEST_F(HostRegistrationTest, LeftoverTemporaryFileOfACrashNeverReachesTheStateFile) {
  // A crash between writing the temporary file and renaming it leaves a world-readable leftover
  // beside an intact state file.
  fs::create_directories(StateDirectory());
  ::chmod(StateDirectory().c_str(), 0755);
  const auto temporary = StatePath() + std::string(AgentTexts::kTemporarySuffix);
  WritePrivate(StatePath(), "old-token");
  std::ofstream(temporary) << "half-written";
  ::chmod(temporary.c_str(), 0644);

  ConnectAndRegister();
  const auto registers = OfKind(service_.FromHosts(), Shared::kKindRegister);
  ASSERT_EQ(registers.size(), 1u);
  // The token comes from the state file itself; the half-written text beside it is not picked up.
  EXPECT_EQ(registers[0].Token, "old-token");
  const auto token = service_.Devices().at(0).token;
  // The reply's token has replaced the old one, with the modes narrowed: the directory was set to
  // 0755 above and ends as 0700, and the leftover's 0644 does not carry over.
  EXPECT_EQ(ReadFile(StatePath()), token);
  EXPECT_EQ(Mode(StatePath()), 0600u);
  EXPECT_EQ(Mode(StateDirectory()), 0700u);
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(HostRegistrationTest, PlantedLinkAtTheTemporaryPathIsNotFollowed) {
  fs::create_directories(StateDirectory());
  const auto target = dir_.Path() + "/elsewhere";
  std::ofstream(target) << "untouched";
  // An ordinary open for writing would go through this link and overwrite the target's text.
  fs::create_symlink(target, StatePath() + std::string(AgentTexts::kTemporarySuffix));
  Run(agent_->Connect(relay_.Address(), "Desk"));
  // The temporary path is needed only once the reply brings a token to store, so the failure shows
  // as one of receiving and not of connecting.
  ASSERT_TRUE(WaitSeen(
      [](const auto& s) { return s.Status.starts_with(AgentTexts::kReceiveFailedPrefix); }));
  EXPECT_EQ(ReadFile(target), "untouched");
  // This also rules out that the link itself was renamed into place: its target exists, so
  // `exists` would then return true.
  EXPECT_FALSE(fs::exists(StatePath()));
}

TEST_F(HostRegistrationTest, RegisteredWithoutTokenWritesNothingButFreesTheLock) {
  const DeviceDetails details{"10.0.0.5", "AABBCCDDEEFF", "someone", "203.0.113.9"};
  // The reply confirms the registration but carries no token, so the step that stores one has
  // nothing to do.
  service_.Configure([&](RelayService::Script& s) {
    s.reply_with_token = false;
    s.details = details;
    s.fixed_password = true;
  });
  ConnectAndRegister();
  // The lock must be freed on this path as well, or another host using the same state path would
  // wait for it until its time limit.
  EXPECT_FALSE(fs::exists(StatePath()));
  EXPECT_TRUE(DeviceState::RelayLock::TryTake(StatePath()));
  const auto snapshot = agent_->Snapshot();
  EXPECT_EQ(snapshot.Details, details);
  EXPECT_TRUE(snapshot.FixedPassword);
}

TEST_F(HostRegistrationTest, ABadTokenInTheReplyNeverReplacesTheStoredOne) {
  // `kept` tells whether the token stored beforehand must survive the reply. The limit is
  // inclusive: a token of exactly kMaxTokenBytes is stored, one byte more is not.
  struct Case {
    std::string name;
    std::string token;
    bool kept;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"one byte over the limit", std::string(DeviceState::kMaxTokenBytes + 1, 't'), true},
      {"at the limit", std::string(DeviceState::kMaxTokenBytes, 't'), false},
  };
  // The double must not answer by itself, because each case sends its own reply below.
  service_.Configure([](RelayService::Script& s) {
    s.registration = RelayService::Script::Registration::kSilent;
  });
  // The relay double's count runs on across the cases, so the expected number has to grow with it.
  std::size_t registers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(StateDirectory());
    WritePrivate(StatePath(), "stored-token");
    Run(agent_->Connect(relay_.Address(), "Desk"));
    ASSERT_TRUE(service_.WaitForKind(Shared::kKindRegister, ++registers));
    service_.Send(Message{.Kind = std::string(Shared::kKindRegistered),
                          .Id = "123456789",
                          .Secret = "a-session-password",
                          .Token = c.token});
    // An unusable token does not fail the registration: the host takes the number from the reply
    // and becomes ready, and only the file stays as it was.
    ASSERT_TRUE(WaitFor([](const auto& s) { return s.Status == AgentTexts::kRegistered; }));
    const auto stored = ReadFile(StatePath());
    // Compared inside EXPECT_TRUE so that a mismatch prints the byte count and not a token as long
    // as the limit.
    EXPECT_TRUE(stored == (c.kept ? "stored-token" : c.token)) << stored.size() << " bytes stored";
    EXPECT_EQ(agent_->Snapshot().DeviceId, "123456789");
    EXPECT_TRUE(DeviceState::RelayLock::TryTake(StatePath()));  // freed either way
    Run(agent_->Disconnect());
  }
}

// A confirmation that names no device number would leave the host unreachable while it reads "Ready": it is a
// failed registration, shown as one, and the loop tries again after its back-off.
TEST_F(HostRegistrationTest, ARegisteredReplyWithoutADeviceNumberIsAFailedRegistration) {
  const std::pair<const char*, std::string> replies[] = {
      {"only an empty token", R"({"kind":"registered","token":""})"},
      {"no number", R"({"kind":"registered","secret":"a-session-password","token":"new-token"})"},
      {"the placeholder", R"({"kind":"registered","id":"---------","secret":"s","token":"new-token"})"},
      {"too short", R"({"kind":"registered","id":"12345678","secret":"s","token":"new-token"})"},
      {"not digits", R"({"kind":"registered","id":"12345678x","secret":"s","token":"new-token"})"},
  };
  const auto failed = std::string(AgentTexts::kReceiveFailedPrefix) + std::string(AgentTexts::kBadRegistration);
  std::size_t registers = 0;
  for (const auto& [what, reply] : replies) {
    SCOPED_TRACE(what);
    // With the double otherwise silent, the raw text in `before_registered` is the only answer the
    // host gets, and it gets it again on each retry.
    service_.Configure([&](RelayService::Script& s) {
      s.registration = RelayService::Script::Registration::kSilent;
      s.before_registered = {reply};
    });
    fs::create_directories(StateDirectory());
    WritePrivate(StatePath(), "stored-token");
    // Marks where this case begins in the history, which still holds the entries of the earlier
    // ones.
    const auto seen_before = History().size();
    Run(agent_->Connect(relay_.Address(), "Desk"));
    ASSERT_TRUE(WaitSeen([&](const auto& s) { return s.Status == failed; }));
    // Then it tries again, after its back-off.
    registers += 2;
    // Two registrations for each case: the first attempt, and the one that shows the loop went on
    // after the bad reply.
    ASSERT_TRUE(service_.WaitForKind(Shared::kKindRegister, registers));
    const auto snapshot = agent_->Snapshot();
    EXPECT_EQ(snapshot.Error, AgentTexts::kBadRegistration);
    EXPECT_EQ(snapshot.DeviceId, Shared::kNotRegistered);
    // Copied after the second registration arrived, so the first failure and the retry line that
    // followed it are already in it.
    const auto history = History();
    for (auto it = history.begin() + static_cast<std::ptrdiff_t>(seen_before); it != history.end(); ++it) {
      EXPECT_NE(it->Status, AgentTexts::kRegistered);
    }
    EXPECT_TRUE(std::any_of(history.begin() + static_cast<std::ptrdiff_t>(seen_before), history.end(),
                            [](const auto& s) { return s.Status.starts_with(AgentTexts::kRetryPrefix); }));
    // Most of these replies bring "new-token", yet the old text is still there: the device number
    // has to pass before the token is stored.
    EXPECT_EQ(ReadFile(StatePath()), "stored-token");
    try {
      Run(agent_->WebDeviceLink(relay_.Address()));
      // Reached only when no exception was thrown. The count after the loop adds that no link
      // request was sent to the relay either.
      ADD_FAILURE() << "a link without a device number";
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(e.what(), AgentTexts::kNotRegistered);
    }
    Run(agent_->Disconnect());
    // The loop may have registered more often than twice before Disconnect took effect, so the
    // next case starts from the real count.
    registers = service_.CountOf(Shared::kKindRegister);
  }
  EXPECT_EQ(service_.CountOf(Shared::kKindLink), 0u);
  // A proper reply after all that is ready as ever.
  service_.Configure([](RelayService::Script& s) {
    s.registration = RelayService::Script::Registration::kReply;
    s.before_registered.clear();
  });
  ConnectAndRegister();
  EXPECT_FALSE(agent_->Snapshot().Error);
}

TEST_F(HostRegistrationTest, SecondHostOnTheSameRelayAndDirectoryRegistersWithTheFirstsToken) {
  ConnectAndRegister();
  // Declared before the client that uses it, so that it is destroyed after the client.
  Testing::FakePlatform other_platform;
  auto other = std::make_unique<AgentClient>(other_platform, StateDirectory(), timings_);
  Run(other->Connect(relay_.Address(), "Second"));
  ASSERT_TRUE(service_.WaitForKind(Shared::kKindRegister, 2));
  const auto registers = OfKind(service_.FromHosts(), Shared::kKindRegister);
  // Both hosts derive the same state path from the directory and the relay, so the second one
  // presents the token that the first has just stored.
  EXPECT_EQ(registers[1].Token, service_.Devices().at(0).token);
  Run(other->DisposeAsync());
}

TEST_F(HostRegistrationTest, HeldRelayLockTimesTheAttemptOutAndRetries) {
  timings_.connect_limit = 200ms;
  Recreate();
  fs::create_directories(StateDirectory());
  auto held = DeviceState::RelayLock::TryTake(StatePath());
  ASSERT_TRUE(held);
  Run(agent_->Connect(relay_.Address(), "Desk"));
  const auto snapshot = agent_->Snapshot();
  EXPECT_EQ(snapshot.Error, AgentTexts::kRelayLockHeld);
  EXPECT_EQ(service_.CountOf(Shared::kKindRegister), 0u);
  held.reset();
  EXPECT_TRUE(service_.WaitForKind(Shared::kKindRegister, 1));
}

// Bad or out-of-order input from the relay: each case ends as the protocol says, never silently
// offline.
TEST_F(HostRegistrationTest, BadRelayInputEndsTheConnectionAndTheHostComesBack) {
  // `send` breaks the live connection in one way; `status_prefix` is what the host must have shown
  // before it was ready again.
  struct Case {
    std::string name;
    std::function<void(RelayService&)> send;
    std::string status_prefix;  // empty: the status stays as it was
  };
  const std::string failed(AgentTexts::kReceiveFailedPrefix);
  const std::vector<Case> cases{
      {"malformed JSON", [](RelayService& s) { s.SendRaw("{\"kind\":"); }, failed},
      {"not an object", [](RelayService& s) { s.SendRaw("[1,2]"); }, failed},
      {"kind with bad characters", [](RelayService& s) { s.SendRaw(R"({"kind":"re gistered"})"); },
       failed},
      {"oversize text",
       [](RelayService& s) {
         // The message is well-formed apart from its length: 131072 letters plus the JSON around
         // them, so size alone ends the connection.
         s.SendRaw(R"({"kind":"status","text":")" + std::string(131072, 'a') + "\"}");
       },
       failed},
      {"binary message", [](RelayService& s) { s.SendBinary("\x01\x02"); }, ""},
      {"close", [](RelayService& s) { s.Close(); }, ""},
  };
  ConnectAndRegister();
  std::size_t registers = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen_before = History().size();
    c.send(service_);
    ++registers;
    // This wait has to come before the one for the ready status, which right after the send still
    // stands there from the old connection.
    ASSERT_TRUE(service_.WaitForKind(Shared::kKindRegister, registers));
    ASSERT_TRUE(WaitFor([](const auto& s) { return s.Status == AgentTexts::kRegistered; }));
    // What the lost connection showed before it came back.
    bool shown = c.status_prefix.empty();
    const auto history = History();
    for (auto it = history.begin() + static_cast<std::ptrdiff_t>(seen_before); it != history.end();
         ++it) {
      // The failure has been replaced by the time the host is back, so it is looked for among the
      // entries added since this case began.
      if (!c.status_prefix.empty() && it->Status.starts_with(c.status_prefix)) shown = true;
    }
    EXPECT_TRUE(shown);
  }
  // All the reconnections came back as the same device, which shows that no bad input cost the
  // host its stored token.
  EXPECT_EQ(service_.Devices().size(), 1u);
}

TEST_F(HostRegistrationTest, IgnoredAndOutOfOrderMessagesLeaveTheConnectionUp) {
  ConnectAndRegister();
  const auto before = agent_->Snapshot();
  // Unknown kinds, messages for a session nobody started and incomplete ones. A single one that
  // ended the connection would show up below as a second registration.
  const std::vector<Message> ignored{
      Message{.Kind = "no-such-kind"},
      Message{.Kind = std::string(Shared::kKindStarted)},  // nobody accepted
      Message{.Kind = std::string(Shared::kKindInput),
              .Action = std::string(Shared::kActionClick),
              .X = 0.5,
              .Y = 0.5},
      Message{.Kind = std::string(Shared::kKindLink), .Id = "abc", .Text = std::string(64, 'a')},
      Message{.Kind = std::string(Shared::kTransferOffer), .Id = "x"},
      Message{
          .Kind = std::string(Shared::kKindUpdate), .Id = std::string(32, 'a'), .Text = "9.9.9"},
  };
  std::atomic<int> updates = 0;
  auto subscription = agent_->UpdateRequested.Subscribe([&](const Message&) { ++updates; });
  const auto changes = History().size();
  for (const auto& m : ignored) service_.Send(m);
  // The test counts on one history entry or more for each message handled. Without this wait, the
  // checks below could pass before the messages had arrived.
  ASSERT_TRUE(WaitFor([&](const auto&) { return History().size() >= changes + ignored.size(); }));
  const auto after = agent_->Snapshot();
  EXPECT_EQ(after.Status, before.Status);
  EXPECT_FALSE(after.Sharing);
  EXPECT_TRUE(after.Connected);
  // The click has valid coordinates, but no session is being shared, so it must not reach the
  // platform.
  EXPECT_EQ(platform_.Count("input"), 0u);
  EXPECT_EQ(updates, 0);  // not a background agent
  EXPECT_EQ(service_.CountOf(Shared::kKindRegister), 1u);
}

TEST_F(HostRegistrationTest, UpdateRequestReachesABackgroundAgentOnlyWhenWellFormed) {
  // Set before connecting because the mode travels in the registration, as its Action.
  agent_->SetBackground(true);
  ConnectAndRegister();
  const auto reg = OfKind(service_.FromHosts(), Shared::kKindRegister).at(0);
  EXPECT_EQ(reg.Action, AgentTexts::kBackgroundAction);
  std::mutex mutex;
  std::vector<std::string> seen;
  auto subscription = agent_->UpdateRequested.Subscribe([&](const Message& m) {
    std::lock_guard lock(mutex);
    // Text may be dereferenced because a request without one is not raised; the fifth case below
    // sends just that.
    seen.push_back(*m.Text);
  });
  // The Id must be 32 hexadecimal digits in either case, so 31 digits or a "g" is refused. The
  // version needs three numeric parts: "1.2" is refused, while the leading zero in "01.2.6" is
  // accepted.
  const std::vector<std::pair<Message, bool>> cases{
      {Message{
           .Kind = std::string(Shared::kKindUpdate), .Id = std::string(32, 'A'), .Text = "1.2.3"},
       true},
      {Message{
           .Kind = std::string(Shared::kKindUpdate), .Id = std::string(31, 'a'), .Text = "1.2.4"},
       false},
      {Message{
           .Kind = std::string(Shared::kKindUpdate), .Id = std::string(32, 'g'), .Text = "1.2.5"},
       false},
      {Message{.Kind = std::string(Shared::kKindUpdate), .Id = std::string(32, 'a'), .Text = "1.2"},
       false},
      {Message{.Kind = std::string(Shared::kKindUpdate), .Id = std::string(32, 'a')}, false},
      {Message{
           .Kind = std::string(Shared::kKindUpdate), .Id = std::string(32, 'b'), .Text = "01.2.6"},
       true},
  };
  const auto changes = History().size();
  for (const auto& [m, raised] : cases) service_.Send(m);
  ASSERT_TRUE(WaitFor([&](const auto&) { return History().size() >= changes + cases.size(); }));
  std::lock_guard lock(mutex);
  // The requests that carry a version each have a different one, so this list names exactly which
  // were raised, and in what order.
  EXPECT_EQ(seen, (std::vector<std::string>{"1.2.3", "01.2.6"}));
}

TEST_F(HostRegistrationTest, PreviousTokenIsSentInBackgroundModeAndDeletedOnceReplaced) {
  fs::create_directories(StateDirectory());
  const auto previous = StatePath() + std::string(AgentTexts::kPreviousTokenSuffix);
  WritePrivate(previous, "earlier-install");
  ConnectAndRegister();
  // Outside background mode the file is left out of the registration even though it exists.
  EXPECT_FALSE(OfKind(service_.FromHosts(), Shared::kKindRegister).at(0).PreviousToken);
  Run(agent_->Disconnect());

  agent_->SetBackground(true);
  // Written again so that the second half does not depend on what the first connection did with
  // the file.
  WritePrivate(previous, "earlier-install");
  ConnectAndRegister();
  const auto reg = OfKind(service_.FromHosts(), Shared::kKindRegister).back();
  EXPECT_EQ(reg.PreviousToken, "earlier-install");
  // The old token is dropped only after a registration that sent it and brought a new one, so a
  // failed attempt could still offer it again.
  EXPECT_FALSE(fs::exists(previous));
}

TEST_F(HostRegistrationTest, ErrorBeforeRegistrationShowsButDoesNotExtendTheDeadline) {
  timings_.registration_deadline = 300ms;
  Recreate();
  service_.Configure([](RelayService::Script& s) {
    s.registration = RelayService::Script::Registration::kSilent;
    s.before_registered = {R"({"kind":"error","text":"busy"})"};
  });
  const auto started = std::chrono::steady_clock::now();
  Run(agent_->Connect(relay_.Address(), "Desk"));
  const auto timed_out =
      std::string(AgentTexts::kReceiveFailedPrefix) + std::string(ConnectionTexts::kNoAnswer);
  ASSERT_TRUE(WaitSeen([&](const auto& s) { return s.Status == timed_out; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Every attempt hears the error first; on a loaded machine an attempt's 300 ms can run out before it
  // arrives, so it is looked for across the attempts.
  EXPECT_TRUE(WaitSeen([](const auto& s) { return s.Status == "busy" && s.PasswordStatus == "busy"; }));
  // Then it tries again.
  EXPECT_TRUE(service_.WaitForKind(Shared::kKindRegister, 2));
}

TEST_F(HostRegistrationTest, FailingPlatformStopEndsTheLoopVisiblyNotSilently) {
  ConnectAndRegister();
  // Makes the platform's stop fail with this text, which the host meets when it tidies up after
  // the drop below.
  platform_.FailStop("display gone");
  service_.Drop();
  ASSERT_TRUE(
      WaitFor([](const auto& s) { return s.Status.starts_with(AgentTexts::kLoopStoppedPrefix); }));
  const auto snapshot = agent_->Snapshot();
  // The platform's own text reaches the user as the error. ConnectionEnabled turns false because
  // the loop has ended and no retry will follow.
  EXPECT_EQ(snapshot.Error, "display gone");
  EXPECT_FALSE(snapshot.ConnectionEnabled);
  EXPECT_FALSE(snapshot.Connected);
  // Lets the platform stop normally again before the agent is used once more.
  platform_.FailStop(std::nullopt);
  // A new Connect starts over.
  ConnectAndRegister();
}

TEST_F(HostRegistrationTest, MachineDirectoryIsWaitedForAndReadButNeverWritten) {
  const auto default_root = AgentClient::MachineStateRoot();
  AgentClient::SetMachineStateRoot(dir_.Path() + "/machine");
  const auto machine = AgentClient::MachineDeviceDirectory();
  fs::create_directories(machine);
  ::chmod(machine.c_str(), 0755);
  EXPECT_EQ(AgentClient::DeviceStateDirectory(), machine);

  timings_.connect_limit = 200ms;
  Testing::FakePlatform other_platform;
  AgentClient agent(other_platform, std::nullopt, timings_);
  std::mutex mutex;
  std::condition_variable changed;
  auto subscription = agent.Changed.Subscribe([&] { changed.notify_all(); });
  auto wait = [&](const std::function<bool(const AgentSnapshot&)>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return done(agent.Snapshot()); });
  };
  // No state file there: the attempt waits for it until its time limit and retries.
  Run(agent.Connect(relay_.Address(), "Desk"));
  EXPECT_EQ(agent.Snapshot().Error, AgentTexts::kMachineStateMissing);
  EXPECT_EQ(service_.CountOf(Shared::kKindRegister), 0u);
  EXPECT_TRUE(fs::is_empty(machine));
  EXPECT_EQ(Mode(machine), 0755u);

  const auto state = DeviceState::StatePath(machine, relay_.WebSocketAddress());
  WritePrivate(state, "machine-token");
  ASSERT_TRUE(wait([](const auto& s) { return s.Status == AgentTexts::kRegistered; }));
  EXPECT_EQ(OfKind(service_.FromHosts(), Shared::kKindRegister).at(0).Token, "machine-token");
  // The relay handed out another token, but only the owner of that directory writes it.
  EXPECT_EQ(ReadFile(state), "machine-token");
  EXPECT_FALSE(fs::exists(state + std::string(AgentTexts::kLockSuffix)));
  Run(agent.DisposeAsync());
  subscription.Reset();
  AgentClient::SetMachineStateRoot(default_root);
}

TEST_F(HostRegistrationTest, AMachineDirectoryThatOthersCouldChangeIsNotTrusted) {
  const auto default_root = AgentClient::MachineStateRoot();
  AgentClient::SetMachineStateRoot(dir_.Path() + "/machine");
  const auto machine = AgentClient::MachineDeviceDirectory();
  const auto elsewhere = dir_.Path() + "/elsewhere";
  // `trusted` tells which directory is expected: the machine one, or the user's own as the
  // fallback.
  struct Case {
    const char* what;
    std::function<bool()> make;  // false: this machine cannot set the case up
    bool trusted;
  };
  const auto directory = [&](mode_t mode) {
    // `mode` is captured by value because the parameter is gone when the case runs. The explicit
    // chmod is needed since the umask can take bits away from a newly made directory.
    return [&, mode] {
      fs::create_directories(machine);
      return ::chmod(machine.c_str(), mode) == 0;
    };
  };
  const Case cases[] = {
      {"owner-only", directory(0700), true},
      {"readable by all", directory(0755), true},
      {"group-writable", directory(0775), false},
      {"world-writable", directory(0757), false},
      {"world-writable with the sticky bit", directory(01777), false},
      {"owned by another user",
       [&] {
         fs::create_directories(machine);
         ::chmod(machine.c_str(), 0755);
         // Giving a directory to another user normally takes root, so under another account this
         // returns false and the check is skipped.
         return ::geteuid() == 0 && ::chown(machine.c_str(), 65534, 65534) == 0;
       },
       false},
      {"a link to a sound directory",
       [&] {
         // The target is owned by this user with mode 0755, which passes as a plain directory
         // above, so being a link is the only reason left to refuse it.
         fs::create_directories(elsewhere);
         ::chmod(elsewhere.c_str(), 0755);
         fs::create_directories(fs::path(machine).parent_path());
         fs::create_directory_symlink(elsewhere, machine);
         return true;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.make()) {
      EXPECT_EQ(AgentClient::DeviceStateDirectory(), c.trusted ? machine : DeviceState::UserDirectory());
    }
    // Each case starts with no directory, so owner and mode do not carry over. For the link this
    // removes only the link itself, which is why its target is removed separately.
    fs::remove_all(machine);
    fs::remove_all(elsewhere);
  }
  AgentClient::SetMachineStateRoot(default_root);
}

TEST_F(HostRegistrationTest, DisconnectDuringBackOffStopsAtOnceAndKeepsTheError) {
  relay_.RefuseWebSockets(true);
  // Long enough that a Disconnect which sat out the back-off would break the 2 s bound below.
  timings_.backoff_first = 5000ms;
  Recreate();
  Run(agent_->Connect(relay_.Address(), "Desk"));
  const auto error = agent_->Snapshot().Error;
  ASSERT_TRUE(error);
  const auto started = std::chrono::steady_clock::now();
  Run(agent_->Disconnect());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  const auto snapshot = agent_->Snapshot();
  EXPECT_EQ(snapshot.Status, AgentTexts::kDisconnected);
  // The failure stays readable after the disconnect, while the device number returns to its
  // unregistered text.
  EXPECT_EQ(snapshot.Error, error);
  EXPECT_FALSE(snapshot.ConnectionEnabled);
  EXPECT_EQ(snapshot.DeviceId, Shared::kNotRegistered);
  // One upgrade request in total: the pending retry was dropped, not merely hurried.
  EXPECT_EQ(relay_.UpgradeTimes().size(), 1u);
}

// A relay that cannot be reached shows why in Error, as a sentence of this program, while the
// status line says that the host is not connected and will try again.
TEST_F(HostRegistrationTest, EachCommonFailureToConnectShowsWhatHappened) {
  timings_.connect_limit = 1000ms;
  Recreate();
  for (const auto& c : Testing::CommonFailures()) {
    Testing::FailingRelay relay(c.failure);
    SCOPED_TRACE(relay.Address());
    // Connect returns once the first attempt failed; its failure is recorded by then.
    Run(agent_->Connect(relay.Address(), "Desk"));
    const auto snapshot = agent_->Snapshot();
    ASSERT_TRUE(snapshot.Error);
    EXPECT_TRUE(Testing::TellsOf(*snapshot.Error, c.sentence)) << *snapshot.Error;
    EXPECT_TRUE(snapshot.Status.starts_with(AgentTexts::kRetryPrefix)) << snapshot.Status;
    Run(agent_->Disconnect());
  }
}

// A registered host whose relay drops the connection, in order or with a reset, says in its status
// line that the connection was lost before it tries again.
TEST_F(HostRegistrationTest, ALostConnectionShowsAsLostInTheStatusLine) {
  const std::vector<std::pair<std::string_view, std::function<void(RelayService&)>>> cases{
      {"end of stream", [](RelayService& s) { s.Drop(); }},
      {"reset", [](RelayService& s) { s.Reset(); }},
  };
  ConnectAndRegister();
  std::size_t registers = 1;
  for (const auto& [name, drop] : cases) {
    SCOPED_TRACE(name);
    const auto seen_before = History().size();
    drop(service_);
    ++registers;
    ASSERT_TRUE(service_.WaitForKind(Shared::kKindRegister, registers));
    ASSERT_TRUE(WaitFor([](const auto& s) { return s.Status == AgentTexts::kRegistered; }));
    const std::string prefix(AgentTexts::kReceiveFailedPrefix);
    std::vector<std::string> shown;
    const auto history = History();
    for (auto it = history.begin() + static_cast<std::ptrdiff_t>(seen_before); it != history.end();
         ++it) {
      if (it->Status.starts_with(prefix)) shown.push_back(it->Status.substr(prefix.size()));
    }
    ASSERT_FALSE(shown.empty());
    for (const auto& text : shown)
      EXPECT_TRUE(Testing::TellsOf(text, ConnectionTexts::kLost)) << text;
  }
}

}  // namespace
}  // namespace Velarn::Core
