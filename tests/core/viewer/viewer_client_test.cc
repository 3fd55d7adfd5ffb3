#include "core/viewer/viewer_client.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "core/base/base64.h"
#include "core/base/ids.h"
#include "core/host/relay_address.h"
#include "core/wire/connection_texts.h"
#include "core/wire/message_json.h"
#include "core/wire/protocol.h"
#include "support/held_fsync.h"
#include "support/relay/failing_relay.h"
#include "support/relay/relay_double.h"
#include "support/waiting.h"

namespace Velarn::Core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::RelayConnection;
using Testing::RelayDouble;
using Testing::WaitFor;
using Texts = ViewerTexts;

std::string Json(const Message& message) { return MessageJsonContext::Default().WriteMessage(message); }

Message Kind(std::string_view kind, OptionalText text = std::nullopt) {
  Message m;
  m.Kind = std::string(kind);
  m.Text = std::move(text);
  return m;
}

// `control` is the host's grant, which is separate from the wish sent in the join.
Message Started(bool control) {
  auto m = Kind(Shared::kKindStarted);
  m.Control = control;
  DeviceDetails details;
  details.User = "ana";
  m.Details = std::make_shared<const DeviceDetails>(details);
  return m;
}

// A join that passes every check, so that a test changing one field knows which field caused the
// refusal.
Message GoodJoin(bool control = true) {
  auto m = Kind(Shared::kKindJoin);
  m.Id = "123456789";
  m.Secret = "correct-horse-battery";
  m.Name = "Support desk";
  m.Control = control;
  m.Token = "operator-token";
  return m;
}

// Waits on the relay's thread until the test reaches `step`.
Testing::Task<void> AwaitStep(RelayConnection& c, const std::atomic<int>& step, int wanted) {
  // The wait is bounded at 10000 sleeps of 1 ms, so a test that fails before setting the step does
  // not hold the relay forever. After that the script simply goes on.
  for (int i = 0; i < 10000 && step.load() < wanted; ++i) co_await c.Sleep(1ms);
}

class ViewerTest : public ::testing::Test {
 protected:
  ViewerTest() {
    timings_.connect_limit = 5s;
    // The new id in the name gives each test its own folder, so tests running side by side cannot
    // see or delete each other's files.
    staging_ = fs::temp_directory_path() / ("velarn-viewer-" + NewGuid());
    fs::create_directories(staging_);
  }
  ~ViewerTest() override {
    // The relay goes first, so no script is still running while the rest of the fixture is taken
    // down.
    relay_.Shutdown();
    fs::remove_all(staging_);
  }

  // Runs `body` with a viewer on the test's io_context, then disposes the viewer.
  void Run(std::function<Task<void>(ViewerClient&)> body) {
    // Replaces the client of an earlier Run. It is kept after this one returns, so tests can look
    // at the state disposal left behind.
    viewer_ = std::make_unique<ViewerClient>(timings_, WebSocketOptions{}, staging_);
    // Subscribed before the body starts, so the change made by Connect is recorded too. State and
    // busy flag are read inside the event, which keeps short-lived values that a later poll would
    // miss.
    changed_ = viewer_->Changed.Subscribe([this] {
      changes_.push_back({viewer_->Snapshot(), viewer_->Files().Busy()});
    });
    auto future = asio::co_spawn(io_, [&]() -> Task<void> {
      // The exception is stored because co_await is not allowed inside a catch block, and the
      // client must be disposed after a failure as well.
      std::exception_ptr failure;
      try {
        co_await body(*viewer_);
      } catch (...) {
        failure = std::current_exception();
      }
      // io_.run() returns only when no work is left, so the client has to end its own work before
      // this coroutine does.
      co_await viewer_->DisposeAsync();
      if (failure) std::rethrow_exception(failure);
    }, asio::use_future);
    io_.run();
    // An io_context that ran out of work stays stopped. Without the restart, a second Run in the
    // same test would return at once and future.get() would block forever.
    io_.restart();
    future.get();
  }

  // A relay that reads the join and then plays `then`; every later message is recorded.
  void Relay(std::function<Testing::Task<void>(RelayConnection&)> then) {
    relay_.OnConnection([then](RelayConnection& c) -> Testing::Task<void> {
      const auto join = co_await c.Read();
      if (!join) co_return;
      co_await then(c);
      // Besides recording messages, reading on is what lets the relay answer the client's pings.
      // The keep-alive test uses a script without this loop.
      for (;;) {
        const auto more = co_await c.Read();
        if (!more) co_return;
      }
    });
  }

  std::vector<Message> ReceivedMessages() const {
    std::vector<Message> messages;
    for (const auto& r : relay_.Received()) {
      // Binary messages are left out. The join is the first text message, so what a test sent
      // afterwards starts at index 1.
      if (r.text) messages.push_back(*MessageJsonContext::Default().ReadMessage(r.bytes));
    }
    return messages;
  }

  struct Seen {
    ViewerState state;
    bool files_busy;
  };

  RelayDouble relay_;
  Timings timings_;
  fs::path staging_;
  asio::io_context io_;
  std::unique_ptr<ViewerClient> viewer_;
  // Declared after `viewer_`, so at teardown the subscription is dropped before the client whose
  // event it listens to.
  ChangedEvent::Subscription changed_;
  std::vector<Seen> changes_;
};

TEST_F(ViewerTest, BadJoinsAreRefusedAndTheSameClientThenConnects) {
  // A zero sleep serves as an empty script: the relay reads the join and sends nothing, which
  // leaves the client waiting.
  Relay([](RelayConnection& c) { return c.Sleep(0ms); });
  auto with = [](auto change) {
    auto m = GoodJoin();
    change(m);
    return m;
  };
  // Each entry spoils one field of a good join. Lengths sit just outside what passes: ids of 8 and
  // 10 around the usual 9, a secret of 11 and a name of 81, where 12 and 80 are accepted below.
  const std::pair<const char*, Message> bad[] = {
      {"wrong kind", with([](Message& m) { m.Kind = "Join"; })},
      {"8-character id", with([](Message& m) { m.Id = "12345678"; })},
      {"10-character id", with([](Message& m) { m.Id = "1234567890"; })},
      {"id outside the class", with([](Message& m) { m.Id = "12345678A"; })},
      {"no id", with([](Message& m) { m.Id.reset(); })},
      {"11-character secret", with([](Message& m) { m.Secret = std::string(11, 's'); })},
      {"129-character secret", with([](Message& m) { m.Secret = std::string(129, 's'); })},
      {"81-character name", with([](Message& m) { m.Name = std::string(81, 'n'); })},
      {"name of spaces", with([](Message& m) { m.Name = "   "; })},
      {"no name", with([](Message& m) { m.Name.reset(); })},
      {"empty token", with([](Message& m) { m.Token = ""; })},
      {"no token", with([](Message& m) { m.Token.reset(); })},
  };
  const auto address = relay_.Address();
  Run([&](ViewerClient& viewer) -> Task<void> {
    for (const auto& [what, join] : bad) {
      try {
        co_await viewer.Connect(address, join);
        ADD_FAILURE() << what << " was accepted";
      } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(e.what(), Texts::kBadJoin) << what;
      }
    }
    // The refusals came before any connection was opened. They also do not use up the client,
    // unlike a connect that fails on the network.
    EXPECT_EQ(relay_.Connections(), 0U);
    auto edge = GoodJoin();
    edge.Secret = std::string(12, 's');
    edge.Name = std::string(80, 'n');
    co_await viewer.Connect(address, edge);
    EXPECT_EQ(viewer.Status(), Texts::kWaiting);
    EXPECT_TRUE(viewer.Connected());
    EXPECT_FALSE(viewer.Active());
    // Connect can return before the relay has read the join, so its arrival is waited for.
    const bool received = co_await WaitFor([&] { return !relay_.Received().empty(); });
    EXPECT_TRUE(received);
    // The join goes out unchanged.
    EXPECT_EQ(relay_.Received().at(0).bytes, Json(edge));
  });
}

TEST_F(ViewerTest, OneClientServesOneSession) {
  Relay([](RelayConnection& c) { return c.Sleep(0ms); });
  const auto address = relay_.Address();
  RelayDouble::Options wrong;
  wrong.websocket_path = "/elsewhere";
  RelayDouble refusing(wrong);
  const auto refusing_address = refusing.Address();
  // Used in three states of a client: connected, failed and disposed. In each, a good address must
  // give the in-use error, and a bad one the address error.
  auto expect_in_use = [&](ViewerClient& viewer) -> Task<void> {
    const auto join = GoodJoin();
    try {
      co_await viewer.Connect(address, join);
      ADD_FAILURE() << "connected twice";
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(e.what(), Texts::kInUse);
    }
    // A bad address is still reported as such.
    try {
      // The address is checked before the in-use state. Plain http is refused for this host,
      // although the handshake test below uses it with 127.0.0.1.
      co_await viewer.Connect("http://example.com/", join);
      ADD_FAILURE() << "bad address accepted";
    } catch (const InvalidArgumentError& e) {
      EXPECT_EQ(e.what(), kBadRelayText);
    }
  };
  // After a successful connect.
  Run([&](ViewerClient& viewer) -> Task<void> {
    const auto join = GoodJoin();
    co_await viewer.Connect(address, join);
    co_await expect_in_use(viewer);
  });
  // After a connect that failed while connecting.
  Run([&](ViewerClient& viewer) -> Task<void> {
    const auto join = GoodJoin();
    // The join was valid and the attempt reached the network, so the client is used up even though
    // it never connected.
    EXPECT_THROW(co_await viewer.Connect(refusing_address, join), WebSocketError);
    EXPECT_FALSE(viewer.Connected());
    EXPECT_EQ(viewer.Status(), Texts::kNotConnected);
    co_await expect_in_use(viewer);
  });
  // After DisposeAsync.
  Run([&](ViewerClient& viewer) -> Task<void> {
    // Run disposes the client again after the body, so this also relies on disposal being
    // repeatable.
    co_await viewer.DisposeAsync();
    co_await expect_in_use(viewer);
  });
}

TEST_F(ViewerTest, ControlNeedsTheWishAndTheGrant) {
  struct Case {
    bool wish, grant, control;
    std::string_view status;
  };
  // Control is wish and grant together. With wish false and grant true, for example, the session
  // still starts, but the status is kViewing.
  const Case cases[] = {{true, true, true, Texts::kControlling},
                        {false, true, false, Texts::kViewing},
                        {true, false, false, Texts::kViewing},
                        {false, false, false, Texts::kViewing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wish) + std::to_string(c.grant));
    const auto started = Json(Started(c.grant));
    Relay([started](RelayConnection& r) { return r.SendText(started); });
    const auto address = relay_.Address();
    Run([&](ViewerClient& viewer) -> Task<void> {
      const auto join = GoodJoin(c.wish);
      co_await viewer.Connect(address, join);
      const bool active = co_await WaitFor([&] { return viewer.Active(); });
      EXPECT_TRUE(active);
      EXPECT_EQ(viewer.Control(), c.control);
      EXPECT_EQ(viewer.Status(), c.status);
      const auto details = viewer.Details();
      EXPECT_TRUE(details && details->User == "ana");
    });
  }
}

TEST_F(ViewerTest, FramesOnlyAfterStartedAndInputOnlyAfterTheFirstFrame) {
  std::atomic<int> step = 0;
  const auto started = Json(Started(true));
  Relay([&, started](RelayConnection& r) -> Testing::Task<void> {
    // Sent before the start message on the same connection, so it has been handled by the time the
    // client is active. It must neither reach `frames` nor count as a received frame.
    co_await r.SendBinary("early frame");
    co_await r.SendText(started);
    // Holds the first frame back until the test has seen input refused. Without the gate the frame
    // could arrive first and the input would be allowed.
    co_await AwaitStep(r, step, 1);
    co_await r.SendBinary("first frame");
  });
  const auto address = relay_.Address();
  std::vector<std::string> frames;
  Run([&](ViewerClient& viewer) -> Task<void> {
    // The bytes come as a view, so they are copied into a string to be compared after the run.
    auto subscription = viewer.Frame.Subscribe([&](ViewerClient& from, std::span<const std::uint8_t> bytes) {
      EXPECT_EQ(&from, &viewer);
      frames.emplace_back(bytes.begin(), bytes.end());
    });
    const auto join = GoodJoin();
    co_await viewer.Connect(address, join);
    const bool active = co_await WaitFor([&] { return viewer.Active(); });
    EXPECT_TRUE(active);
    EXPECT_FALSE(viewer.ReceivedFrame());
    Message move = Kind(Shared::kKindInput);
    move.Action = std::string(Shared::kActionMove);
    move.X = 0.5;
    move.Y = 0.25;
    // Input checks its message in the call itself: it throws here although the result is not
    // awaited.
    EXPECT_THROW((void)viewer.Input(move), InvalidOperationError);
    step = 1;
    const bool framed = co_await WaitFor([&] { return viewer.ReceivedFrame(); });
    EXPECT_TRUE(framed);
    co_await viewer.Input(move);
    Message bad = move;
    // 1.5 is refused where 0.5 has just been sent, so a bad coordinate fails on the client's side
    // and never reaches the relay.
    bad.X = 1.5;
    EXPECT_THROW((void)viewer.Input(bad), InvalidOperationError);
    // Two messages are the join and the one valid move. The refused inputs add nothing.
    const bool input_arrived = co_await WaitFor([&] { return relay_.Received().size() == 2; });
    EXPECT_TRUE(input_arrived);
  });
  EXPECT_EQ(frames, std::vector<std::string>{"first frame"});
  const auto received = ReceivedMessages();
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[1].Action, Shared::kActionMove);
  EXPECT_EQ(received[1].Y, 0.25);
}

TEST_F(ViewerTest, InputIsRefusedWithoutControl) {
  const auto started = Json(Started(false));
  Relay([started](RelayConnection& r) -> Testing::Task<void> {
    co_await r.SendText(started);
    co_await r.SendBinary("frame");
  });
  const auto address = relay_.Address();
  Run([&](ViewerClient& viewer) -> Task<void> {
    const auto join = GoodJoin(true);
    co_await viewer.Connect(address, join);
    // With a frame received, the missing grant is the only thing left that can refuse the input.
    const bool framed = co_await WaitFor([&] { return viewer.ReceivedFrame(); });
    EXPECT_TRUE(framed);
    Message key = Kind(Shared::kKindInput);
    key.Action = std::string(Shared::kActionKey);
    key.Key = std::string(Shared::kKeyEnter);
    EXPECT_THROW((void)viewer.Input(key), InvalidOperationError);
  });
  EXPECT_EQ(relay_.Received().size(), 1U);  // the join only
}

TEST_F(ViewerTest, EveryEndingClearsTheSessionAndResetsFiles) {
  // How the status is compared: whole, by its start (a library's words follow), or as the error
  // prefix and a lost connection.
  enum class Match { kWhole, kStart, kLost };
  struct Case {
    const char* what;
    std::function<Testing::Task<void>(RelayConnection&)> end;
    std::string status;
    Match match;
  };
  const auto ended_text = Json(Kind(Shared::kKindEnded, "The host ended the session."));
  const auto ended_bare = Json(Kind(Shared::kKindEnded));
  const auto error_text = Json(Kind(Shared::kKindError, "<i>Wrong password</i>"));
  const Case cases[] = {
      {"ended with text", [=](RelayConnection& r) { return r.SendText(ended_text); },
       "The host ended the session.", Match::kWhole},
      {"ended without text", [=](RelayConnection& r) { return r.SendText(ended_bare); },
       std::string(Texts::kDefaultEnd), Match::kWhole},
      {"error with text", [=](RelayConnection& r) { return r.SendText(error_text); },
       "<i>Wrong password</i>", Match::kWhole},
      {"relay closes", [](RelayConnection& r) { return r.SendClose(1000); },
       std::string(Texts::kClosed), Match::kWhole},
      {"oversize data", [](RelayConnection& r) { return r.SendText(std::string(131073, ' ')); },
       std::string(Texts::kErrorPrefix) + std::string(Protocol::kOversizeOrMixedText),
       Match::kWhole},
      {"not JSON", [](RelayConnection& r) { return r.SendText("[1,"); },
       std::string(Texts::kErrorPrefix), Match::kStart},
      {"connection drops",
       [](RelayConnection& r) -> Testing::Task<void> {
         r.Abort();
         co_return;
       },
       std::string(Texts::kErrorPrefix), Match::kLost},
      {"connection is reset",
       [](RelayConnection& r) -> Testing::Task<void> {
         r.Reset();
         co_return;
       },
       std::string(Texts::kErrorPrefix), Match::kLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    changes_.clear();
    auto offer = Kind(Shared::kTransferOffer);
    offer.Id = NewGuid();
    offer.Name = "notes.txt";
    offer.Size = 3;
    offer.Hash = Sha256Hex(std::string_view("abc"));
    const auto started = Json(Started(true));
    const auto offer_json = Json(offer);
    Relay([&, started, offer_json](RelayConnection& r) -> Testing::Task<void> {
      co_await r.SendText(started);
      co_await r.SendText(offer_json);
      co_await c.end(r);
    });
    const auto address = relay_.Address();
    Run([&](ViewerClient& viewer) -> Task<void> {
      const auto join = GoodJoin();
      co_await viewer.Connect(address, join);
      const bool ended = co_await WaitFor([&] { return !viewer.Connected(); });
      EXPECT_TRUE(ended);
      const auto state = viewer.Snapshot();
      switch (c.match) {
        case Match::kWhole:
          EXPECT_EQ(state.status, c.status);
          break;
        case Match::kStart:
          EXPECT_TRUE(state.status.starts_with(c.status)) << state.status;
          EXPECT_GT(state.status.size(), c.status.size());
          break;
        case Match::kLost:
          EXPECT_TRUE(state.status.starts_with(c.status)) << state.status;
          EXPECT_TRUE(Testing::TellsOf(std::string_view(state.status).substr(c.status.size()),
                                       ConnectionTexts::kLost))
              << state.status;
          break;
      }
      EXPECT_FALSE(state.active);
      EXPECT_FALSE(state.control);
      EXPECT_FALSE(state.received_frame);
      EXPECT_FALSE(viewer.Files().Busy());
      // The offer went with the session, and the transfer's line says so.
      EXPECT_EQ(viewer.Files().Status(), TransferTexts::kEnded);
    });
    // The offer reached Files while the session ran; the last change came after Files was reset.
    ASSERT_FALSE(changes_.empty());
    EXPECT_TRUE(std::ranges::any_of(changes_, [](const Seen& s) { return s.files_busy; }));
    EXPECT_FALSE(changes_.back().files_busy);
    EXPECT_FALSE(changes_.back().state.active);
  }
}

TEST_F(ViewerTest, StatusMessagesAndTransferMessagesBeforeStarted) {
  std::atomic<int> step = 0;
  // Empty text and no text differ: "" is shown as an empty status, while a status message without
  // text gives kDefaultStatus.
  const auto empty_status = Json(Kind(Shared::kKindStatus, ""));
  const auto bare_status = Json(Kind(Shared::kKindStatus));
  auto early = Kind(Shared::kTransferOffer);
  early.Id = NewGuid();
  early.Name = "early.txt";
  early.Hash = std::string(64, '0');
  const auto early_offer = Json(early);
  Relay([&, empty_status, bare_status, early_offer](RelayConnection& r) -> Testing::Task<void> {
    co_await r.SendText(early_offer);
    // The steps send one status at a time. Sent together, the second could replace the empty
    // status before the test's poll saw it.
    co_await AwaitStep(r, step, 1);
    co_await r.SendText(empty_status);
    co_await AwaitStep(r, step, 2);
    co_await r.SendText(bare_status);
  });
  const auto address = relay_.Address();
  Run([&](ViewerClient& viewer) -> Task<void> {
    const auto join = GoodJoin();
    co_await viewer.Connect(address, join);
    // An ignored offer still raises Changed, which is how the test knows it was handled. The count
    // stays at two because the relay sends nothing more until step 1.
    const bool offer_seen = co_await WaitFor([&] { return changes_.size() == 2; });  // connect, the ignored offer
    EXPECT_TRUE(offer_seen);
    EXPECT_FALSE(viewer.Files().Busy());
    EXPECT_EQ(viewer.Status(), Texts::kWaiting);
    step = 1;
    const bool emptied = co_await WaitFor([&] { return viewer.Status().empty(); });
    EXPECT_TRUE(emptied);
    EXPECT_TRUE(viewer.Connected());
    step = 2;
    const bool defaulted = co_await WaitFor([&] { return viewer.Status() == Texts::kDefaultStatus; });
    EXPECT_TRUE(defaulted);
    // A transfer message to send outside an active session is refused.
    auto source = std::make_unique<std::istringstream>("abc");
    try {
      // The client is connected here but was never started, and that is enough to refuse an offer.
      co_await viewer.Files().Offer(std::move(source), "a.txt", 3);
      ADD_FAILURE() << "offered without a session";
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(e.what(), Texts::kNoActiveSession);
    }
  });
  // Disposing keeps the last status.
  EXPECT_EQ(viewer_->Status(), Texts::kDefaultStatus);
  EXPECT_FALSE(viewer_->Connected());
  // The refused offer left no file behind in the staging folder.
  EXPECT_TRUE(fs::is_empty(staging_));
}

TEST_F(ViewerTest, FilesTravelWithinTheSession) {
  auto offer = Kind(Shared::kTransferOffer);
  offer.Id = NewGuid();
  offer.Name = "notes.txt";
  offer.Size = 3;
  offer.Hash = Sha256Hex(std::string_view("abc"));
  // No control is granted: files may travel in a session that is for viewing only.
  const auto started = Json(Started(false));
  const auto offer_json = Json(offer);
  Relay([started, offer_json](RelayConnection& r) -> Testing::Task<void> {
    co_await r.SendText(started);
    co_await r.SendText(offer_json);
  });
  const auto address = relay_.Address();
  const auto target = (staging_ / "notes.txt").string();
  Run([&](ViewerClient& viewer) -> Task<void> {
    const auto join = GoodJoin();
    co_await viewer.Connect(address, join);
    const bool pending = co_await WaitFor([&] { return viewer.Files().Pending().has_value(); });
    EXPECT_TRUE(pending);
    // Accepting sends a message to the relay, which never follows with the file's data, so the
    // transfer is still open when Run disposes the client.
    co_await viewer.Files().Accept(target);
    const bool accept_arrived = co_await WaitFor([&] { return relay_.Received().size() == 2; });
    EXPECT_TRUE(accept_arrived);
  });
  const auto received = ReceivedMessages();
  EXPECT_EQ(received.at(1).Kind, Shared::kTransferAccept);
  EXPECT_EQ(received.at(1).Id, offer.Id);
  EXPECT_FALSE(fs::exists(target));  // the session ended before the file came: nothing is left
}

// The host's file is checked after its last chunk while the session goes on (the check is held at
// its flush here): a frame that comes meanwhile is shown at once, and the host's cancel or the end
// of the session, arriving before the check has ended, abandons the check: no file is kept and no
// saved goes out.
TEST_F(ViewerTest, AReceivedFileIsCheckedWhileTheSessionGoesOnAndAnEndAbandonsTheCheck) {
  const std::string bytes(5000, 'v');
  const std::string frame(300, 'f');
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "the session ends" : "the host cancels");
    auto offer = Kind(Shared::kTransferOffer);
    offer.Id = NewGuid();
    offer.Name = "from-host.bin";
    offer.Size = static_cast<std::int64_t>(bytes.size());
    offer.Hash = Sha256Hex(std::string_view(bytes));
    std::vector<std::string> chunks;
    for (std::size_t at = 0, sequence = 1; at < bytes.size(); at += 4096, ++sequence) {
      const auto part = std::string_view(bytes).substr(at, 4096);
      auto chunk = Kind(Shared::kTransferChunk);
      chunk.Id = offer.Id;
      chunk.Sequence = static_cast<std::int32_t>(sequence);
      chunk.Data =
          Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
      chunks.push_back(Json(chunk));
    }
    auto done = Kind(Shared::kTransferDone);
    done.Id = offer.Id;
    auto end = ended ? Kind(Shared::kKindEnded) : Kind(Shared::kTransferCancel);
    if (!ended) end.Id = offer.Id;
    std::atomic<int> step = 0;
    const auto started = Json(Started(true));
    Relay([&, started, offer_json = Json(offer), chunks, done_json = Json(done),
           end_json = Json(end)](RelayConnection& r) -> Testing::Task<void> {
      co_await r.SendText(started);
      co_await r.SendText(offer_json);
      const auto accept = co_await r.Read();  // the viewer's accept
      if (!accept) co_return;
      for (const auto& chunk : chunks) {
        co_await r.SendText(chunk);
        const auto ack = co_await r.Read();
        if (!ack) co_return;
      }
      co_await r.SendText(done_json);
      co_await AwaitStep(r, step, 1);
      co_await r.SendBinary(frame);
      co_await r.SendText(end_json);
    });
    const auto address = relay_.Address();
    const auto target = staging_ / "from-host.bin";
    Testing::FsyncHold hold;
    Run([&](ViewerClient& viewer) -> Task<void> {
      std::atomic<int> frames = 0;
      auto counting =
          viewer.Frame.Subscribe([&](ViewerClient&, std::span<const std::uint8_t>) { ++frames; });
      const auto join = GoodJoin();
      co_await viewer.Connect(address, join);
      const bool pending = co_await WaitFor([&] { return viewer.Files().Pending().has_value(); });
      EXPECT_TRUE(pending);
      const auto path = target.string();
      co_await viewer.Files().Accept(path);
      const bool held = co_await WaitFor([] { return Testing::FsyncHold::Holding(); });
      EXPECT_TRUE(held);
      step = 1;
      const auto line = ended ? TransferTexts::kEnded : TransferTexts::kCancelled;
      const bool served = co_await WaitFor([&] {
        const auto state = viewer.Files().Snapshot();
        return frames.load() == 1 && !state.busy && state.status == line;
      });
      EXPECT_TRUE(served) << viewer.Files().Status() << ", frames " << frames.load();
      EXPECT_TRUE(Testing::FsyncHold::Holding()) << "the session waited for the check";
      EXPECT_EQ(viewer.Connected(), !ended);
      hold.Release();
      const bool let_go = co_await WaitFor([] { return !Testing::FsyncHold::Holding(); });
      EXPECT_TRUE(let_go);
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      EXPECT_FALSE(viewer.Files().CompletedPath());
    });
    const auto received = ReceivedMessages();
    EXPECT_TRUE(std::ranges::none_of(
        received, [](const Message& m) { return m.Kind == Shared::kTransferSaved; }));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_empty(staging_));
  }
}

TEST_F(ViewerTest, ASilentRelayEndsTheSessionThroughKeepAlive) {
  timings_.keep_alive_interval = 100ms;
  timings_.keep_alive_timeout = 100ms;
  // Reads nothing after the join, so pings go unanswered.
  relay_.OnConnection([](RelayConnection& r) -> Testing::Task<void> {
    co_await r.Read();
    co_await r.Sleep(10s);
  });
  const auto address = relay_.Address();
  Run([&](ViewerClient& viewer) -> Task<void> {
    const auto join = GoodJoin();
    co_await viewer.Connect(address, join);
    const bool ended = co_await WaitFor([&] { return !viewer.Connected(); });
    EXPECT_TRUE(ended);
    const auto status = viewer.Status();
    EXPECT_TRUE(status.starts_with(Texts::kErrorPrefix)) << status;
    EXPECT_TRUE(Testing::TellsOf(std::string_view(status).substr(Texts::kErrorPrefix.size()),
                                 ConnectionTexts::kLost))
        << status;
  });
  relay_.Stop();
}

TEST_F(ViewerTest, DisposingDuringASessionKeepsTheStatus) {
  const auto started = Json(Started(true));
  Relay([started](RelayConnection& r) { return r.SendText(started); });
  const auto address = relay_.Address();
  Run([&](ViewerClient& viewer) -> Task<void> {
    const auto join = GoodJoin();
    co_await viewer.Connect(address, join);
    const bool active = co_await WaitFor([&] { return viewer.Active(); });
    EXPECT_TRUE(active);
  });
  // Disposal clears the flags but writes no status of its own. An ending that comes from the relay
  // does set a new one.
  EXPECT_EQ(viewer_->Status(), Texts::kControlling);
  EXPECT_FALSE(viewer_->Active());
  EXPECT_FALSE(viewer_->Connected());
}

TEST_F(ViewerTest, DisposingDuringTheHandshakeWaitsForConnectSoTheClientMayGo) {
  // A relay that takes the connection and never answers the upgrade.
  asio::ip::tcp::acceptor silent(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto address = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  // Built by hand and not through Run, because the test destroys the client itself right after
  // disposal.
  auto viewer = std::make_unique<ViewerClient>(timings_, WebSocketOptions{}, staging_);
  std::exception_ptr connect_error;
  // A plain bool is enough: both coroutines run on `io_`, which only this thread runs.
  bool connect_ended = false;
  // Connect is started on its own, so that it is still pending when the other coroutine disposes
  // the client.
  asio::co_spawn(io_, viewer->Connect(address, GoodJoin()), [&](std::exception_ptr error) {
    connect_error = error;
    connect_ended = true;
  });
  auto disposed = asio::co_spawn(
      io_,
      [&]() -> Task<void> {
        // Stays open until this coroutine ends, so Connect is not ended by the peer hanging up,
        // only by the disposal.
        asio::ip::tcp::socket held(io_);
        co_await silent.async_accept(held, asio::use_awaitable);
        std::array<char, 64> request{};
        const auto buffer = asio::buffer(request);
        // Returns with the first bytes that arrive. Part of the request is enough to know that the
        // handshake has begun.
        co_await held.async_read_some(buffer, asio::use_awaitable);  // the upgrade request is out
        co_await viewer->DisposeAsync();
        // Disposal has to wait for Connect to finish. Otherwise the reset below would free the
        // client under a coroutine that still uses it.
        EXPECT_TRUE(connect_ended) << "disposal returned while Connect was still running";
        viewer.reset();  // the owner drops the client at once
      },
      asio::use_future);
  io_.run();
  io_.restart();
  disposed.get();
  ASSERT_TRUE(connect_ended);
  // A connect cut short by disposal reports cancellation, not a WebSocket error as after a refused
  // upgrade.
  EXPECT_THROW(std::rethrow_exception(connect_error), OperationCanceledError);
}

TEST_F(ViewerTest, DisposingANewClientResetsFilesAndCanRepeat) {
  Run([&](ViewerClient& viewer) -> Task<void> {
    // With the one in Run, the client is disposed three times without ever having connected, and
    // its texts stay those of a new client.
    co_await viewer.DisposeAsync();
    co_await viewer.DisposeAsync();
  });
  EXPECT_EQ(viewer_->Files().Status(), TransferTexts::kInitial);
  EXPECT_EQ(viewer_->Status(), Texts::kNotConnected);
  EXPECT_EQ(relay_.Connections(), 0U);
}

}  // namespace
}  // namespace Velarn::Core
