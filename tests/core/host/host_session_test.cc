// A viewer session on the host: join requests and decisions, frames on the period grid, input
// gating, ending from either side, the fixed password and the web device link.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>

#include "core/base/base64.h"
#include "core/base/ids.h"
#include "core/host/agent_texts.h"
#include "core/support/host_fixture.h"
#include "core/transfer/file_transfer.h"
#include "core/wire/connection_texts.h"
#include "support/held_fsync.h"
#include "support/held_source.h"
#include "support/test_files.h"
#include "support/waiting.h"

namespace Velarn::Core {
namespace {

using namespace std::chrono_literals;
using Testing::HostFixture;
using Testing::RelayService;

Message Request(std::string id, std::string name, bool control) {
  return Message{.Kind = std::string(Shared::kKindRequest),
                 .Id = std::move(id),
                 .Name = std::move(name),
                 .Control = control};
}

Message Click(double x, double y) {
  return Message{.Kind = std::string(Shared::kKindInput),
                 .Action = std::string(Shared::kActionClick),
                 .X = x,
                 .Y = y};
}

std::vector<Message> OfKind(const std::vector<Message>& messages, std::string_view kind) {
  std::vector<Message> found;
  for (const auto& m : messages) {
    if (m.Kind == kind) found.push_back(m);
  }
  return found;
}

using Clock = std::chrono::steady_clock;
using Testing::LatenessProbe;

class HostSessionTest : public HostFixture {
 protected:
  // Registered, a viewer asked (with control) and was accepted, and the relay confirmed the start.
  void StartSharing(const std::string& id = "req-1", bool control = true) {
    ConnectAndRegister();
    service_.Send(Request(id, "Viewer One", control));
    ASSERT_TRUE(WaitFor([](const auto& s) { return s.Requester == "Viewer One"; }));
    Decide(true);
    ASSERT_TRUE(WaitFor([](const auto& s) { return s.Sharing; }));
  }
  bool WaitForFrames(std::size_t count) {
    return relay_.WaitUntil([&](const auto& received, auto) {
      return std::ranges::count_if(received, [](const auto& r) { return !r.text; }) >=
             static_cast<long>(count);
    });
  }
  // When each capture started, in order: the frame loop's own schedule, free of the transport's jitter.
  std::vector<Clock::time_point> CaptureStarts() {
    std::vector<Clock::time_point> starts;
    for (const auto& call : platform_.Calls()) {
      if (call.what == "capture") starts.push_back(call.at);
    }
    return starts;
  }
  bool WaitForInputs(std::size_t count) {
    return WaitFor([&](const auto&) { return platform_.Count("input") >= count; });
  }
};

TEST_F(HostSessionTest, AcceptedViewerGetsFramesOnTheGridAndControlsUntilTheHostEnds) {
  ConnectAndRegister();
  service_.Send(Request("req-1", "Viewer One", true));
  ASSERT_TRUE(WaitFor([](const auto& s) { return s.Requester == "Viewer One"; }));
  auto snapshot = agent_->Snapshot();
  EXPECT_EQ(snapshot.Status, AgentTexts::kRequest);
  EXPECT_TRUE(snapshot.RequestedControl);

  LatenessProbe probe(io_);
  Decide(true);
  ASSERT_TRUE(service_.WaitForKind(Shared::kKindAccept));
  EXPECT_EQ(OfKind(service_.FromHosts(), Shared::kKindAccept).at(0).Id, "req-1");
  const auto calls = platform_.Calls();
  const auto prepare =
      std::ranges::find_if(calls, [](const auto& c) { return c.what == "prepare"; });
  ASSERT_NE(prepare, calls.end());
  EXPECT_TRUE(prepare->control);

  ASSERT_TRUE(WaitFor([](const auto& s) { return s.Sharing; }));
  snapshot = agent_->Snapshot();
  EXPECT_EQ(snapshot.Status, AgentTexts::kSharingWithControl);
  EXPECT_FALSE(snapshot.Requester);

  // Frames: the first at once, then one per period, never two captures at a time. Timed where the captures
  // happen: the relay's arrival times add the transport's jitter.
  ASSERT_TRUE(WaitForFrames(6));
  const auto frames = service_.Frames();
  const auto starts = CaptureStarts();
  ASSERT_GE(starts.size(), 6u);
  const auto period = timings_.frame_period;
  // The grid starts just before the first capture; a loaded machine can hold the core thread between the
  // two, so the first capture's own lateness is taken off (the probe's step of 2 ms included).
  const auto first_late = probe.Worst(starts[0] - period, starts[0]) + 2ms;
  for (std::size_t i = 1; i < 6; ++i) {
    // Never ahead of that grid, however the machine runs.
    EXPECT_GE(starts[i] - starts[0], period * static_cast<long>(i) - 1ms - first_late) << i;
    // Never a period behind it, beyond what the core thread itself was kept waiting.
    EXPECT_LE(starts[i] - starts[i - 1], period + period / 2 + probe.Worst(starts[i - 1], starts[i])) << i;
  }
  EXPECT_EQ(frames[0].bytes.size(), 1000u);
  EXPECT_EQ(platform_.MostConcurrentCaptures(), 1);

  // Input: applied only when it passes the input rules.
  service_.Send(Click(0.25, 0.75));
  service_.Send(Click(1.5, 0.5));  // outside the screen: refused
  service_.Send(Message{.Kind = std::string(Shared::kKindInput),
                        .Action = std::string(Shared::kActionKey),
                        .Key = std::string(Shared::kKeyEnter)});
  ASSERT_TRUE(WaitForInputs(2));
  const auto inputs = [&] {
    std::vector<Message> found;
    for (const auto& call : platform_.Calls()) {
      if (call.what == "input") found.push_back(call.input);
    }
    return found;
  }();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].X, 0.25);
  EXPECT_EQ(inputs[1].Key, Shared::kKeyEnter);

  const auto stops = platform_.Count("stop");
  Run(agent_->End());
  ASSERT_TRUE(service_.WaitForKind(Shared::kKindEnd));
  snapshot = agent_->Snapshot();
  EXPECT_EQ(snapshot.Status, AgentTexts::kHostEnded);
  EXPECT_FALSE(snapshot.Sharing);
  EXPECT_TRUE(snapshot.Connected);  // ending a session keeps the relay connection
  EXPECT_GT(platform_.Count("stop"), stops);
  const auto sent = service_.Frames().size();
  const auto changes = History().size();
  service_.Send(Click(0.5, 0.5));  // after the end: dropped
  ASSERT_TRUE(WaitFor([&](const auto&) { return History().size() > changes; }));
  EXPECT_EQ(platform_.Count("input"), 2u);
  EXPECT_LE(service_.Frames().size(), sent);
  EXPECT_EQ(service_.CountOf(Shared::kKindRegister), 1u);
}

TEST_F(HostSessionTest, InputIsDroppedWithoutControl) {
  struct Case {
    std::string name;
    bool viewer_asks_control;
    bool platform_can_control;
  };
  for (const auto& c : {Case{"viewer asked only to view", false, true},
                        Case{"platform cannot control", true, false}}) {
    SCOPED_TRACE(c.name);
    platform_.can_control = c.platform_can_control;
    StartSharing("req", c.viewer_asks_control);
    EXPECT_EQ(agent_->Snapshot().Status, AgentTexts::kSharing);
    const auto changes = History().size();
    service_.Send(Click(0.5, 0.5));
    ASSERT_TRUE(WaitFor([&](const auto&) { return History().size() > changes; }));
    EXPECT_EQ(platform_.Count("input"), 0u);
    Run(agent_->Disconnect());
  }
}

TEST_F(HostSessionTest, ViewerEndingTheSessionStopsFramesAndThePlatform) {
  StartSharing();
  ASSERT_TRUE(WaitForFrames(2));
  const auto stops = platform_.Count("stop");
  service_.Send(Message{.Kind = std::string(Shared::kKindEnded)});
  ASSERT_TRUE(WaitFor([](const auto& s) { return s.Status == AgentTexts::kSessionEnded; }));
  EXPECT_FALSE(agent_->Snapshot().Sharing);
  EXPECT_GT(platform_.Count("stop"), stops);
  const auto captures = platform_.Count("capture");
  // Another period passes without a capture.
  const auto changes = History().size();
  service_.Send(Message{.Kind = "no-such-kind"});
  ASSERT_TRUE(WaitFor([&](const auto&) { return History().size() > changes; }));
  EXPECT_EQ(platform_.Count("capture"), captures);
}

TEST_F(HostSessionTest, DenySendsTheRequestIdAndStartedAfterwardsStartsNothing) {
  ConnectAndRegister();
  service_.Send(Request("req-9", "Stranger", true));
  ASSERT_TRUE(WaitFor([](const auto& s) { return s.Requester.has_value(); }));
  Decide(false);
  ASSERT_TRUE(service_.WaitForKind(Shared::kKindDeny));
  EXPECT_EQ(OfKind(service_.FromHosts(), Shared::kKindDeny).at(0).Id, "req-9");
  auto snapshot = agent_->Snapshot();
  EXPECT_EQ(snapshot.Status, AgentTexts::kDenied);
  EXPECT_FALSE(snapshot.Requester);
  EXPECT_EQ(platform_.Count("prepare"), 0u);
  EXPECT_GE(platform_.Count("stop"), 1u);

  const auto changes = History().size();
  service_.Send(Message{.Kind = std::string(Shared::kKindStarted)});
  ASSERT_TRUE(WaitFor([&](const auto&) { return History().size() > changes; }));
  EXPECT_FALSE(agent_->Snapshot().Sharing);
  EXPECT_EQ(platform_.Count("capture"), 0u);
  // Nothing waits: answering the old request again does nothing.
  Run(agent_->Decide(true, "req-9", true));
  EXPECT_EQ(service_.CountOf(Shared::kKindAccept), 0u);
}

TEST_F(HostSessionTest, AnAnswerHoldsOnlyForTheRequestTheOwnerSaw) {
  struct Case {
    std::string name;
    Message seen;
    Message replacing;
  };
  const Case cases[] = {
      {"another viewer asks meanwhile", Request("req-1", "Viewer One", false),
       Request("req-2", "Viewer Two", true)},
      {"the same request now asks for control", Request("req-1", "Viewer One", false),
       Request("req-1", "Viewer One", true)},
  };
  for (const auto& c : cases) {
    for (const bool accept : {true, false}) {
      SCOPED_TRACE(c.name + (accept ? ", accepted" : ", denied"));
      ConnectAndRegister();
      service_.Send(c.seen);
      ASSERT_TRUE(WaitFor([&](const auto& s) { return s.RequestId == c.seen.Id && s.Requester; }));
      service_.Send(c.replacing);
      ASSERT_TRUE(WaitFor([&](const auto& s) {
        return s.Requester == c.replacing.Name && s.RequestedControl == c.replacing.Control;
      }));
      const auto accepts = service_.CountOf(Shared::kKindAccept);
      const auto denies = service_.CountOf(Shared::kKindDeny);
      const auto prepares = platform_.Count("prepare");

      try {
        Run(agent_->Decide(accept, *c.seen.Id, c.seen.Control));
        ADD_FAILURE() << "answered a request the owner never saw";
      } catch (const InvalidOperationError& e) {
        EXPECT_EQ(e.what(), AgentTexts::kRequestChanged);
      }
      EXPECT_EQ(service_.CountOf(Shared::kKindAccept), accepts);
      EXPECT_EQ(service_.CountOf(Shared::kKindDeny), denies);
      EXPECT_EQ(platform_.Count("prepare"), prepares);
      auto shown = agent_->Snapshot();
      EXPECT_EQ(shown.Requester, c.replacing.Name);
      EXPECT_EQ(shown.RequestId, c.replacing.Id);
      EXPECT_EQ(shown.Status, AgentTexts::kRequest);
      ASSERT_TRUE(shown.RequestId);

      // The request now shown is answered as usual, and the relay sees the answer it always saw.
      Run(agent_->Decide(accept, *shown.RequestId, shown.RequestedControl));
      const auto kind = accept ? Shared::kKindAccept : Shared::kKindDeny;
      ASSERT_TRUE(service_.WaitForKind(kind, (accept ? accepts : denies) + 1));
      const auto answer = OfKind(service_.FromHosts(), kind).back();
      EXPECT_EQ(answer, (Message{.Kind = std::string(kind), .Id = c.replacing.Id}));
      if (accept) {
        ASSERT_TRUE(WaitFor([](const auto& s) { return s.Sharing; }));
        const auto calls = platform_.Calls();
        const auto prepare = std::ranges::find_if(
            calls.rbegin(), calls.rend(), [](const auto& call) { return call.what == "prepare"; });
        EXPECT_EQ(prepare->control, c.replacing.Control);
      }
      shown = agent_->Snapshot();
      EXPECT_FALSE(shown.Requester);
      EXPECT_FALSE(shown.RequestId);
      Run(agent_->Disconnect());
    }
  }
}

TEST_F(HostSessionTest, ARequestReplacedWhileThePlatformPreparesIsNotAnswered) {
  ConnectAndRegister();
  service_.Send(Request("req-1", "Viewer One", false));
  ASSERT_TRUE(WaitFor([](const auto& s) { return s.RequestId == "req-1"; }));
  platform_.HoldPrepare(true);
  auto decided = boost::asio::co_spawn(io_, agent_->Decide(true, "req-1", false),
                                       boost::asio::use_future);
  ASSERT_TRUE(Testing::Eventually([&] { return platform_.Count("prepare") == 1; }));
  service_.Send(Request("req-2", "Viewer Two", true));
  ASSERT_TRUE(WaitFor([](const auto& s) { return s.RequestId == "req-2"; }));
  const auto stops = platform_.Count("stop");
  platform_.HoldPrepare(false);
  try {
    decided.get();
    ADD_FAILURE() << "the replaced request was answered";
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.what(), AgentTexts::kRequestChanged);
  }
  EXPECT_EQ(service_.CountOf(Shared::kKindAccept), 0u);
  EXPECT_EQ(service_.CountOf(Shared::kKindDeny), 0u);
  EXPECT_GT(platform_.Count("stop"), stops);
  EXPECT_EQ(agent_->Snapshot().Requester, "Viewer Two");
}

TEST_F(HostSessionTest, DisposalWaitsForADecisionStillWaitingForThePlatform) {
  ConnectAndRegister();
  service_.Send(Request("req-1", "Viewer One", true));
  ASSERT_TRUE(WaitFor([](const auto& s) { return s.RequestId == "req-1"; }));
  platform_.HoldPrepare(true);
  auto decided =
      boost::asio::co_spawn(io_, agent_->Decide(true, "req-1", true), boost::asio::use_future);
  ASSERT_TRUE(Testing::Eventually([&] { return platform_.Count("prepare") == 1; }));

  const auto seen = History().size();
  auto disposed = boost::asio::co_spawn(
      io_,
      [&]() -> Task<void> {
        co_await agent_->DisposeAsync();
        EXPECT_EQ(decided.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "disposal returned while Decide was still running";
        agent_.reset();  // the owner drops the session at once
      },
      boost::asio::use_future);
  // The session is down while the platform still prepares; only then does the platform answer.
  ASSERT_TRUE(Testing::Eventually([&] {
    const auto history = History();
    return std::any_of(history.begin() + static_cast<long>(seen), history.end(),
                       [](const auto& s) { return !s.ConnectionEnabled; });
  }));
  platform_.HoldPrepare(false);
  disposed.get();
  EXPECT_NO_THROW(decided.get());
  EXPECT_EQ(service_.CountOf(Shared::kKindAccept), 0u);
  Recreate();
}

TEST_F(HostSessionTest, AConnectWaitingForItsTurnDuringDisposalStartsNothing) {
  ConnectAndRegister();
  const auto registers = service_.CountOf(Shared::kKindRegister);
  // Both start in one turn of the core thread, so the Connect surely queues behind the disposal; started
  // from this thread, a busy machine could let the disposal end before the Connect was even posted.
  std::future<void> disposal;
  std::future<void> connect;
  std::promise<void> started;
  boost::asio::post(io_, [&] {
    disposal = boost::asio::co_spawn(io_, agent_->DisposeAsync(), boost::asio::use_future);
    connect = boost::asio::co_spawn(io_, agent_->Connect(relay_.Address(), "Desk"), boost::asio::use_future);
    started.set_value();
  });
  started.get_future().wait();
  disposal.get();
  EXPECT_EQ(connect.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  connect.get();
  EXPECT_FALSE(agent_->Snapshot().ConnectionEnabled);
  EXPECT_EQ(service_.CountOf(Shared::kKindRegister), registers);
}

TEST_F(HostSessionTest, FailedPrepareDeniesWithItsReasonShown) {
  ConnectAndRegister();
  platform_.FailPrepare("Screen recording is not allowed.");
  service_.Send(Request("req-2", "Viewer", false));
  ASSERT_TRUE(WaitFor([](const auto& s) { return s.Requester.has_value(); }));
  Decide(true);
  ASSERT_TRUE(service_.WaitForKind(Shared::kKindDeny));
  EXPECT_EQ(OfKind(service_.FromHosts(), Shared::kKindDeny).at(0).Id, "req-2");
  const auto snapshot = agent_->Snapshot();
  EXPECT_EQ(snapshot.Error, "Screen recording is not allowed.");
  EXPECT_EQ(snapshot.Status, "Screen recording is not allowed.");
  EXPECT_FALSE(snapshot.Requester);
  EXPECT_EQ(service_.CountOf(Shared::kKindAccept), 0u);
}

TEST_F(HostSessionTest, SecondRequestDuringASessionLeavesThatSessionWorking) {
  StartSharing("req-1", true);
  ASSERT_TRUE(WaitForFrames(1));
  service_.Send(Request("req-2", "Viewer Two", false));
  ASSERT_TRUE(WaitFor([](const auto& s) { return s.Requester == "Viewer Two"; }));

  // Accepting would hand the running session to the second viewer: refused, nothing changes.
  try {
    Run(agent_->Decide(true, "req-2", false));
    ADD_FAILURE() << "accepted a second viewer";
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.what(), AgentTexts::kSessionRunning);
  }
  EXPECT_EQ(service_.CountOf(Shared::kKindAccept), 1u);
  EXPECT_EQ(platform_.Count("prepare"), 1u);
  EXPECT_EQ(agent_->Snapshot().Requester, "Viewer Two");

  const auto stops = platform_.Count("stop");
  Decide(false);
  ASSERT_TRUE(service_.WaitForKind(Shared::kKindDeny));
  EXPECT_EQ(OfKind(service_.FromHosts(), Shared::kKindDeny).at(0).Id, "req-2");
  const auto snapshot = agent_->Snapshot();
  EXPECT_TRUE(snapshot.Sharing);
  EXPECT_FALSE(snapshot.Requester);
  EXPECT_EQ(snapshot.Status, AgentTexts::kSharingWithControl);
  EXPECT_EQ(platform_.Count("stop"), stops);

  // The first viewer still gets frames and still controls.
  const auto frames = service_.Frames().size();
  ASSERT_TRUE(WaitForFrames(frames + 2));
  service_.Send(Click(0.1, 0.1));
  EXPECT_TRUE(WaitForInputs(1));
}

TEST_F(HostSessionTest, TransferMessageOutsideASessionNeverReachesTheTransfer) {
  ConnectAndRegister();
  auto transfer_changes = std::make_shared<std::atomic<int>>(0);
  auto subscription = Run([&]() -> Task<ChangedEvent::Subscription> {
    co_return agent_->Files()->Changed.Subscribe([transfer_changes] { ++*transfer_changes; });
  }());
  const auto changes = History().size();
  service_.Send(Message{.Kind = std::string(Shared::kTransferCancel), .Id = std::string(32, 'a')});
  ASSERT_TRUE(WaitFor([&](const auto&) { return History().size() > changes; }));
  EXPECT_EQ(*transfer_changes, 0);
  EXPECT_EQ(agent_->Snapshot().Status, AgentTexts::kRegistered);
  Run([&]() -> Task<void> {
    subscription.Reset();
    co_return;
  }());
}

// An operation started on the core thread, and how it ended once it has (read from the test's
// thread).
struct Outcome {
  std::atomic<bool> ended = false;
  std::string text;  // the error's message, written before `ended`; empty when it succeeded
};

std::shared_ptr<Outcome> Begin(boost::asio::io_context& io, Task<void> task) {
  auto outcome = std::make_shared<Outcome>();
  boost::asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        outcome->text = e.what();
      }
    }
    outcome->ended = true;
  });
  return outcome;
}

// As the page offers a file, through the transfer of the connection at that moment; the copy is
// held at its first read until the test lets it go.
Task<void> OfferHeld(AgentClient& agent, std::shared_ptr<Testing::SourceHold> hold) {
  auto files = agent.Files();
  if (!files) throw InvalidOperationError("no transfer");
  auto offer = files->Offer(std::make_unique<Testing::HeldSource>(hold, Testing::Bytes(5000)),
                            "held.bin", 5000);
  co_await std::move(offer);
}

// A file being staged when the host's connection goes, or offered while the host waits to
// reconnect, is never offered to anyone: the offer fails with a clear text, and the next connection
// starts with a transfer of its own that nothing was staged for.
TEST_F(HostSessionTest, AFileStagedAcrossAReconnectIsNeverOfferedThroughTheNextConnection) {
  for (const bool during_retry : {false, true}) {
    SCOPED_TRACE(during_retry ? "offered during the retry wait" : "staged when the relay dropped");
    StartSharing();
    auto hold = std::make_shared<Testing::SourceHold>();
    std::shared_ptr<Outcome> offer;
    const auto registers = service_.CountOf(Shared::kKindRegister);
    if (during_retry) {
      relay_.RefuseWebSockets(true);
      service_.Drop();
      ASSERT_TRUE(
          WaitFor([](const auto& s) { return s.Status.starts_with(AgentTexts::kRetryPrefix); }));
      offer = Begin(io_, OfferHeld(*agent_, hold));
      ASSERT_TRUE(Testing::Eventually([&] { return hold->Reading() || offer->ended; }));
      relay_.RefuseWebSockets(false);
    } else {
      offer = Begin(io_, OfferHeld(*agent_, hold));
      ASSERT_TRUE(Testing::Eventually([&] { return hold->Reading(); }));
      service_.Drop();
      // The connection is cleared at once, without waiting for the copy.
      EXPECT_TRUE(Testing::Eventually([&] { return offer->ended.load(); }, 10s))
          << "the drop waited for the copy";
    }
    // The copy is let go only once the next connection is up (and has its own transfer).
    EXPECT_TRUE(service_.WaitForKind(Shared::kKindRegister, registers + 1, 20s))
        << "no reconnection";
    EXPECT_TRUE(WaitFor([](const auto& s) { return s.Status == AgentTexts::kRegistered; }));
    hold->Release();
    ASSERT_TRUE(Testing::Eventually([&] { return offer->ended && hold->Closed(); }));
    EXPECT_EQ(offer->text, TransferTexts::kEnded);
    EXPECT_FALSE(Run([&]() -> Task<bool> { co_return agent_->Files()->Busy(); }()));
    EXPECT_EQ(service_.CountOf(Shared::kTransferOffer), 0u);
  }
}

// While a file is staged the host is busy with it and shows it, and its session goes on at once:
// the viewer's messages and input are served, and End ends the session without waiting for the
// copy, which then offers nothing, neither before the end nor after it.
TEST_F(HostSessionTest, WhileAFileIsStagedTheSessionIsServedAtOnce) {
  StartSharing();
  auto hold = std::make_shared<Testing::SourceHold>();
  const auto offer = Begin(io_, OfferHeld(*agent_, hold));
  ASSERT_TRUE(Testing::Eventually([&] { return hold->Reading(); }));
  const auto state = Run([&]() -> Task<TransferState> { co_return agent_->Files()->Snapshot(); }());
  EXPECT_TRUE(state.busy);
  EXPECT_EQ(state.status, std::string(TransferTexts::kPreparing) + "held.bin");

  // The viewer offers a file of its own and clicks: the offer is refused as busy, the click
  // applied.
  const auto viewer_offer = Message{.Kind = std::string(Shared::kTransferOffer),
                                    .Id = std::string(32, 'b'),
                                    .Name = "theirs.txt",
                                    .Size = 3,
                                    .Hash = std::string(64, 'c')};
  service_.Send(viewer_offer);
  service_.Send(Click(0.5, 0.5));
  EXPECT_TRUE(WaitForInputs(1)) << "the click waited for the copy";
  EXPECT_TRUE(service_.WaitForKind(Shared::kTransferCancel));

  const auto ended = Begin(io_, agent_->End());
  EXPECT_TRUE(Testing::Eventually([&] { return ended->ended && offer->ended; }, 10s))
      << "End waited for the copy";
  EXPECT_EQ(ended->text, "");
  EXPECT_EQ(offer->text, TransferTexts::kEnded);
  EXPECT_TRUE(service_.WaitForKind(Shared::kKindEnd));

  hold->Release();
  ASSERT_TRUE(Testing::Eventually([&] { return offer->ended && ended->ended && hold->Closed(); }));
  EXPECT_EQ(service_.CountOf(Shared::kTransferOffer), 0u);
  const auto cancels = OfKind(service_.FromHosts(), Shared::kTransferCancel);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].Id, viewer_offer.Id);
}

// The viewer's file is checked after its last chunk while the session goes on (the check is held at
// its flush here): the viewer's click is applied at once, and its cancel or the end of the session,
// arriving before the check has ended, abandons the check: no file is kept and no saved goes out.
TEST_F(HostSessionTest, AReceivedFileIsCheckedWhileTheSessionGoesOnAndAnEndAbandonsTheCheck) {
  StartSharing();
  const auto folder = std::filesystem::path(dir_.Path()) / "received";
  std::filesystem::create_directories(folder);
  const auto bytes = Testing::Bytes(6000);
  int round = 0;
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "the session ends" : "the viewer cancels");
    // The session goes on after the cancel, for the second case.
    ++round;
    const auto inputs = platform_.Count("input");
    const Message offer{.Kind = std::string(Shared::kTransferOffer),
                        .Id = NewGuid(),
                        .Name = "from-viewer.bin",
                        .Size = static_cast<std::int64_t>(bytes.size()),
                        .Hash = Sha256Hex(bytes)};
    const auto files =
        Run([&]() -> Task<std::shared_ptr<FileTransfer>> { co_return agent_->Files(); }());
    service_.Send(offer);
    ASSERT_TRUE(Testing::Eventually([&] { return files->Pending().has_value(); }));
    const auto target = folder / "from-viewer.bin";
    Run(files->Accept(target.string()));
    Testing::FsyncHold hold;
    for (std::int32_t sequence = 1; sequence <= 2; ++sequence) {
      const auto part = std::string_view(bytes).substr((sequence - 1) * 4096, 4096);
      service_.Send(Message{.Kind = std::string(Shared::kTransferChunk),
                            .Id = offer.Id,
                            .Sequence = sequence,
                            .Data = Base64Encode(std::span(
                                reinterpret_cast<const std::uint8_t*>(part.data()), part.size()))});
      ASSERT_TRUE(service_.WaitForKind(Shared::kTransferAck, 2 * (round - 1) + sequence));
    }
    service_.Send(Message{.Kind = std::string(Shared::kTransferDone), .Id = offer.Id});
    ASSERT_TRUE(Testing::Eventually([] { return Testing::FsyncHold::Holding(); }));

    service_.Send(Click(0.25, 0.75));
    EXPECT_TRUE(WaitForInputs(inputs + 1)) << "the click waited for the check";
    if (ended) {
      service_.Send(Message{.Kind = std::string(Shared::kKindEnded)});
    } else {
      service_.Send(Message{.Kind = std::string(Shared::kTransferCancel), .Id = offer.Id});
    }
    const auto line = ended ? TransferTexts::kEnded : TransferTexts::kCancelled;
    EXPECT_TRUE(Testing::Eventually([&] {
      const auto state = files->Snapshot();
      return !state.busy && state.status == line;
    })) << files->Status();
    EXPECT_TRUE(Testing::FsyncHold::Holding()) << "the end waited for the check";
    hold.Release();
    ASSERT_TRUE(Testing::Eventually([] { return !Testing::FsyncHold::Holding(); }));
    // One more pass of the core thread after the check let go: still nothing saved.
    Run([]() -> Task<void> { co_return; }());
    EXPECT_EQ(service_.CountOf(Shared::kTransferSaved), 0u);
    EXPECT_FALSE(files->CompletedPath());
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}

TEST_F(HostSessionTest, OversizeFrameEndsTheSessionThroughTheFailurePath) {
  platform_.QueueFrames({std::nullopt, Frame{}, Frame(8388608, 1), Frame(8388609, 2)});
  platform_.SetSteadyFrame(std::nullopt);
  // An 8 MiB frame crosses a debug build twice (masked by the host, unmasked by the relay): on a busy machine
  // that takes far longer than an ordinary step, and its send must not run into the shrunk send limit.
  timings_.send_limit = 60s;
  Recreate();
  StartSharing();
  ASSERT_TRUE(WaitFor([](const auto& s) { return s.Error == AgentTexts::kFrameTooLarge; }, 90s));
  ASSERT_TRUE(service_.WaitForKind(Shared::kKindEnd));
  const auto snapshot = agent_->Snapshot();
  EXPECT_EQ(snapshot.Status, AgentTexts::kFrameTooLarge);
  EXPECT_FALSE(snapshot.Sharing);
  EXPECT_TRUE(snapshot.Connected);
  const auto frames = service_.Frames();
  ASSERT_EQ(frames.size(), 1u);  // none and empty send nothing; exactly 8 MiB is sent
  EXPECT_EQ(frames[0].bytes.size(), 8388608u);
  EXPECT_GE(platform_.Count("stop"), 1u);
}

TEST_F(HostSessionTest, AFrameSendThatFailsWhileTheConnectionIsClearedEndsTheLoopQuietly) {
  // Frames too large for the socket buffers, sent to a relay that stops reading: the frame loop ends up
  // inside a send that nothing but the relay's drop ends (the send limit is far off).
  timings_.send_limit = 20s;
  // Nor is the reconnection after the drop looked at: on a loaded machine it must not time out and leave
  // an error of its own in the history.
  timings_.connect_limit = 30s;
  timings_.registration_deadline = 30s;
  Recreate();
  platform_.SetSteadyFrame(Frame(8388608, 7));
  StartSharing();
  ASSERT_TRUE(WaitForFrames(1));
  service_.Configure([](RelayService::Script& s) { s.stop_reading = true; });
  // Blocked once the captures stop: nothing has moved for many frame periods.
  std::size_t captures = platform_.Count("capture");
  auto still_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(Testing::Eventually([&] {
    const auto now_captures = platform_.Count("capture");
    if (now_captures != captures) {
      captures = now_captures;
      still_since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - still_since > timings_.frame_period * 8;
  }));
  service_.Configure([](RelayService::Script& s) { s.stop_reading = false; });

  // The receive loop fails first, and the clearing of the connection waits for the frame being sent; then
  // the relay drops the connection, and that send fails.
  const auto stops = platform_.Count("stop");
  const auto seen = History().size();
  service_.SendRaw("not a message");
  ASSERT_TRUE(WaitSeen([](const auto& s) { return s.Status.starts_with(AgentTexts::kReceiveFailedPrefix); }));
  service_.Drop();
  ASSERT_TRUE(WaitFor([&](const auto& s) { return s.Status == AgentTexts::kRegistered; }, 30s));
  const auto history = History();
  for (auto it = history.begin() + static_cast<long>(seen); it != history.end(); ++it) {
    EXPECT_FALSE(it->Error) << "the frame loop reported: " << *it->Error;
  }
  EXPECT_EQ(platform_.Count("stop"), stops + 1) << "the platform was stopped more than once";
}

TEST_F(HostSessionTest, SlowCaptureIsFollowedAtOnceAndNeverOverlaps) {
  const auto slow = timings_.frame_period * 2;
  platform_.SetCaptureDelay(slow);
  LatenessProbe probe(io_);
  StartSharing();
  ASSERT_TRUE(WaitForFrames(6));
  const auto starts = CaptureStarts();
  ASSERT_GE(starts.size(), 6u);
  for (std::size_t i = 1; i < 6; ++i) {
    const auto gap = starts[i] - starts[i - 1];
    // A capture starts only after the one before it has taken its whole time.
    EXPECT_GE(gap, slow) << i;
    // The next one follows at once, not at a later tick: nothing but the core thread's own delays in between.
    EXPECT_LT(gap, slow + timings_.frame_period / 2 + probe.Worst(starts[i - 1], starts[i])) << i;
  }
  EXPECT_EQ(platform_.MostConcurrentCaptures(), 1);
}

TEST_F(HostSessionTest, FixedPasswordRulesAndReplies) {
  EXPECT_THROW(Run(agent_->SetPassword("")), InvalidOperationError);  // not connected
  ConnectAndRegister();
  for (const auto& bad : {std::string(11, 'p'), std::string(129, 'p')}) {
    EXPECT_THROW(Run(agent_->SetPassword(bad)), InvalidArgumentError);
  }
  Run(agent_->SetPassword(std::string(12, 'p')));
  ASSERT_TRUE(WaitFor([](const auto& s) { return s.PasswordStatus == AgentTexts::kPasswordSet; }));
  EXPECT_TRUE(agent_->Snapshot().FixedPassword);
  Run(agent_->SetPassword(""));
  ASSERT_TRUE(
      WaitFor([](const auto& s) { return s.PasswordStatus == AgentTexts::kPasswordCleared; }));
  const auto sent = OfKind(service_.FromHosts(), Shared::kKindPassword);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Secret, "");

  service_.Configure([](RelayService::Script& s) {
    s.password = RelayService::Script::Password::kErrorWithoutText;
  });
  Run(agent_->SetPassword(std::string(128, 'q')));
  ASSERT_TRUE(
      WaitFor([](const auto& s) { return s.PasswordStatus == AgentTexts::kPasswordError; }));
  EXPECT_EQ(agent_->Snapshot().Status, AgentTexts::kRelayError);

  // A waiting viewer blocks the change before the length is even looked at.
  service_.Send(Request("r", "V", false));
  ASSERT_TRUE(WaitFor([](const auto& s) { return s.Requester.has_value(); }));
  EXPECT_THROW(Run(agent_->SetPassword("short")), InvalidOperationError);
}

TEST_F(HostSessionTest, WebDeviceLinkOutcomes) {
  EXPECT_THROW(Run(agent_->WebDeviceLink(relay_.Address())),
               InvalidOperationError);  // not registered
  ConnectAndRegister();
  EXPECT_THROW(Run(agent_->WebDeviceLink("ftp://x/")), InvalidArgumentError);
  // The token is for this relay only: another relay's address is refused before anything is sent.
  EXPECT_THROW(Run(agent_->WebDeviceLink("https://relay.other.example/")), InvalidOperationError);
  EXPECT_EQ(service_.CountOf(Shared::kKindLink), 0u);

  const auto link = Run(agent_->WebDeviceLink(relay_.Address()));
  const auto token = service_.LastLinkToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(link, "http://127.0.0.1:" + std::to_string(relay_.Port()) +
                      std::string(AgentTexts::kDevicePagePath) + "?" +
                      std::string(AgentTexts::kTokenQueryPrefix) + *token);
  const auto request = OfKind(service_.FromHosts(), Shared::kKindLink).at(0);
  ASSERT_TRUE(request.Id);
  EXPECT_EQ(request.Id->size(), 32u);

  using Link = RelayService::Script::Link;
  const std::vector<std::pair<Link, ErrorKind>> failures{
      {Link::kShortToken, ErrorKind::kInvalidData},
      {Link::kNonHexToken, ErrorKind::kInvalidData},
      {Link::kOtherId, ErrorKind::kCancelled},  // ignored, then the time limit
      {Link::kError, ErrorKind::kInvalidOperation},
  };
  for (const auto& [reply, kind] : failures) {
    service_.Configure([reply = reply](RelayService::Script& s) { s.link = reply; });
    try {
      Run(agent_->WebDeviceLink(relay_.Address()));
      ADD_FAILURE() << "succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.Kind(), kind) << e.what();
      if (reply == Link::kError) {
        EXPECT_EQ(std::string(e.what()), "no link for you");
        // The relay's error answered the link request only: the host's own lines keep their state.
        const auto state = agent_->Snapshot();
        EXPECT_EQ(state.Status, AgentTexts::kRegistered);
        EXPECT_NE(state.PasswordStatus, "no link for you");
      }
      if (reply == Link::kOtherId) {
        EXPECT_EQ(std::string(e.what()), ConnectionTexts::kNoAnswer);
      }
    }
  }
  // Every failure forgot its request: the next call goes through.
  service_.Configure([](RelayService::Script& s) { s.link = Link::kToken; });
  EXPECT_NO_THROW(Run(agent_->WebDeviceLink(relay_.Address())));
}

TEST_F(HostSessionTest, PendingLinkFailsWhenTheConnectionIsLostOrOnDisconnect) {
  ConnectAndRegister();
  service_.Configure([](RelayService::Script& s) { s.link = RelayService::Script::Link::kAbort; });
  try {
    Run(agent_->WebDeviceLink(relay_.Address()));
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), AgentTexts::kSessionCleared);
  }
  service_.Configure([](RelayService::Script& s) { s.link = RelayService::Script::Link::kSilent; });
  timings_.link_reply_limit = 5000ms;
  Recreate();
  ConnectAndRegister();
  auto pending =
      boost::asio::co_spawn(io_, agent_->WebDeviceLink(relay_.Address()), boost::asio::use_future);
  ASSERT_TRUE(service_.WaitForKind(Shared::kKindLink, 2));
  try {
    Run(agent_->WebDeviceLink(relay_.Address()));
    ADD_FAILURE();
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(std::string(e.what()), AgentTexts::kLinkPending);
  }
  Run(agent_->Disconnect());
  EXPECT_THROW(pending.get(), OperationCanceledError);
}

}  // namespace
}  // namespace Velarn::Core
