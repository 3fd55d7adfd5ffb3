// End to end over loopback sockets: a real host session (fake platform), the relay double pairing it with a
// real viewer session, files both ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/host/agent_client.h"
#include "core/support/host_fixture.h"
#include "core/transfer/file_transfer.h"
#include "core/viewer/viewer_client.h"
#include "support/test_files.h"
#include "support/waiting.h"

namespace Velarn::Core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::Bytes;
using Testing::Eventually;
using Testing::EventuallyWhileMoving;
using Testing::ReadFile;


class ViewerHostTest : public Testing::HostFixture {
 protected:
  // The tests call fs::is_empty on both directories, which throws for a missing path, so they are
  // made before anything else. Registering the host comes last and gives it the device number that
  // JoinWith reads.
  ViewerHostTest() {
    fs::create_directories(Outgoing());
    fs::create_directories(Incoming());
    viewer_ = std::make_unique<ViewerClient>(timings_, WebSocketOptions{}, Outgoing());
    ConnectAndRegister("Front desk");
  }
  // Disposal is run to its end here, while the base fixture and its relay still exist. Exceptions
  // are swallowed because a destructor is noexcept by default, and one that escaped would
  // terminate the whole test program.
  ~ViewerHostTest() override {
    try {
      Run(viewer_->DisposeAsync());
    } catch (...) {
    }
  }

  fs::path Outgoing() const { return fs::path(dir_.Path()) / "viewer-out"; }
  fs::path Incoming() const { return fs::path(dir_.Path()) / "in"; }

  // Dereferences the device number without a check, so the host must have registered, which the
  // constructor sees to.
  Message JoinWith(std::string password, bool control = true) {
    Message join;
    join.Kind = std::string(Shared::kKindJoin);
    join.Id = *agent_->Snapshot().DeviceId;
    join.Secret = std::move(password);
    join.Name = "Support desk";
    join.Control = control;
    join.Token = "operator-token";
    return join;
  }

  // Joins with the one-time password, and the host accepts.
  void StartSession(bool control = true) {
    // The one-time password is read from the snapshot at the moment of joining. These helpers
    // return void because the ASSERT macros leave the function without a value, and a failure ends
    // the helper, not the test that called it.
    Run(viewer_->Connect(relay_.Address(), JoinWith(*agent_->Snapshot().Secret, control)));
    // The host must have seen the request before Decide(true) can answer it. Afterwards both ends
    // are waited for, as each learns of the start separately.
    ASSERT_TRUE(WaitFor([](const AgentSnapshot& s) { return s.Requester == "Support desk"; }));
    Decide(true);
    ASSERT_TRUE(Eventually([&] { return viewer_->Active(); })) << viewer_->Status();
    ASSERT_TRUE(WaitFor([](const AgentSnapshot& s) { return s.Sharing; }));
  }

  FileTransfer& HostFiles() {
    return *Run([this]() -> Task<FileTransfer*> { co_return agent_->Files().get(); }());
  }

  // Sends `bytes` from `from` to `to` under `name`, accepted into `target`.
  void Send(FileTransfer& from, FileTransfer& to, const std::string& bytes, const fs::path& target) {
    // The stream is moved into the offer, and the length is given separately, so both must come
    // from the same string.
    auto source = std::make_unique<std::istringstream>(bytes);
    Run(from.Offer(std::move(source), "payload.bin", static_cast<std::int64_t>(bytes.size())));
    // Accept needs an offer to act on, and that arrives over the socket some time after Offer
    // returns. Delivery is not awaited here: the callers wait for the end they expect.
    ASSERT_TRUE(Eventually([&] { return to.Pending().has_value(); })) << to.Status();
    Run(to.Accept(target.string()));
  }

  std::unique_ptr<ViewerClient> viewer_;
  std::shared_ptr<std::atomic<int>> frames_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ViewerHostTest, AJoinNeedsTheDevicesPassword) {
  Run(viewer_->Connect(relay_.Address(), JoinWith("not-the-password")));
  // The refusal reaches the viewer as a closed connection with a status line, and the host never
  // shows a requester.
  ASSERT_TRUE(Eventually([&] { return !viewer_->Connected(); }));
  EXPECT_EQ(viewer_->Status(), "The device number or password is not right.");
  EXPECT_FALSE(viewer_->Active());
  EXPECT_FALSE(agent_->Snapshot().Requester);

  // The fixed password works as well as the one-time one.
  Run(agent_->SetPassword("a-fixed-password"));
  // Joining before the host reports the fixed password could race with the change.
  ASSERT_TRUE(WaitFor([](const AgentSnapshot& s) { return s.FixedPassword; }));
  auto second = std::make_unique<ViewerClient>(timings_, WebSocketOptions{}, Outgoing());
  Run(second->Connect(relay_.Address(), JoinWith("a-fixed-password")));
  EXPECT_TRUE(WaitFor([](const AgentSnapshot& s) { return s.Requester == "Support desk"; }));
  // The fixture's destructor disposes only viewer_, so this client is disposed by hand.
  Run(second->DisposeAsync());
}

TEST_F(ViewerHostTest, FramesControlAndInputReachTheOtherSide) {
  std::mutex mutex;
  std::vector<std::string> frames;
  // Subscribed before the session starts, so that frames[0] really is the first frame. The
  // callback can run on another thread, hence the mutex, and the subscription is declared after
  // the data it writes so that it is destroyed first.
  auto subscription = viewer_->Frame.Subscribe([&](ViewerClient&, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex);
    frames.emplace_back(bytes.begin(), bytes.end());
  });
  StartSession(true);
  EXPECT_TRUE(viewer_->Control());
  EXPECT_EQ(viewer_->Status(), ViewerTexts::kControlling);
  ASSERT_TRUE(viewer_->Details());
  // A second frame shows that sending goes on after the first.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return frames.size() >= 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(frames[0], std::string(1000, '\xAB'));  // the fake platform's frame, unchanged
  }
  ASSERT_TRUE(viewer_->ReceivedFrame());

  Message click;
  click.Kind = std::string(Shared::kKindInput);
  click.Action = std::string(Shared::kActionClick);
  click.X = 0.25;
  click.Y = 0.75;
  Run(viewer_->Input(click));
  Message key;
  key.Kind = std::string(Shared::kKindInput);
  key.Action = std::string(Shared::kActionKey);
  key.Key = std::string(Shared::kKeyEnter);
  Run(viewer_->Input(key));
  // Input is sent one way without an answer to wait for, so the platform's call count tells when
  // both have arrived. The checks below rely on their order: the click, then the key.
  ASSERT_TRUE(Eventually([&] { return platform_.Count("input") == 2; }));
  std::vector<Message> inputs;
  for (const auto& call : platform_.Calls()) {
    if (call.what == "input") inputs.push_back(call.input);
  }
  EXPECT_EQ(inputs[0].X, 0.25);
  EXPECT_EQ(inputs[0].Action, Shared::kActionClick);
  EXPECT_EQ(inputs[1].Key, Shared::kKeyEnter);

  // The host ends the session: the viewer is told and ends cleanly.
  Run(agent_->End());
  ASSERT_TRUE(Eventually([&] { return !viewer_->Connected(); }));
  EXPECT_EQ(viewer_->Status(), "The host ended the session.");
  EXPECT_FALSE(viewer_->Active());
}

TEST_F(ViewerHostTest, ViewOnlySessionsGetNoControl) {
  StartSession(false);
  EXPECT_FALSE(viewer_->Control());
  EXPECT_EQ(viewer_->Status(), ViewerTexts::kViewing);
}

TEST_F(ViewerHostTest, FilesTravelBothWaysByteIdentical) {
  StartSession();
  auto& host_files = HostFiles();
  int round = 0;
  // The empty file, 4096 bytes and one more, and 3 << 20 = 3145728 bytes, each in both directions.
  // That makes eight rounds, and the round number gives each its own target file and its own
  // argument to Bytes.
  for (const std::size_t size : {std::size_t{0}, std::size_t{4096}, std::size_t{4097}, std::size_t{3 << 20}}) {
    for (const bool viewer_sends : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (viewer_sends ? " viewer to host" : " host to viewer"));
      auto& from = viewer_sends ? viewer_->Files() : host_files;
      auto& to = viewer_sends ? host_files : viewer_->Files();
      const auto bytes = Bytes(size, static_cast<unsigned>(++round));
      const auto target = Incoming() / ("file-" + std::to_string(round));
      Send(from, to, bytes, target);
      ASSERT_TRUE(EventuallyWhileMoving([&] { return from.Status() == TransferTexts::kDelivered; },
                                        [&] { return to.Transferred(); }))
          << from.Status() << " / " << to.Status() << " " << to.Transferred();
      EXPECT_EQ(to.Status(), TransferTexts::kSaved);
      EXPECT_EQ(to.CompletedPath(), target.string());
      EXPECT_EQ(ReadFile(target), bytes);
    }
  }
  // A directory iterator equals the default one only when there are no entries, so this says that
  // the received files are there.
  EXPECT_EQ(fs::directory_iterator(Incoming()) == fs::directory_iterator(), false);
  EXPECT_TRUE(fs::is_empty(Outgoing()));
}

TEST_F(ViewerHostTest, EitherSideCancelsAndNothingIsLeft) {
  StartSession();
  auto& host_files = HostFiles();
  for (const bool sender_cancels : {true, false}) {
    for (const bool viewer_sends : {true, false}) {
      SCOPED_TRACE(std::string(sender_cancels ? "sender" : "receiver") + " cancels; " +
                   (viewer_sends ? "viewer sends" : "host sends"));
      auto& from = viewer_sends ? viewer_->Files() : host_files;
      auto& to = viewer_sends ? host_files : viewer_->Files();
      const auto target = Incoming() / "cancelled.bin";
      Send(from, to, Bytes(8 << 20, 9), target);
      // Waits until more than 16384 of the 8388608 bytes have arrived, so the cancel falls in the
      // middle of a transfer.
      ASSERT_TRUE(Eventually([&] { return to.Transferred() > 16384; }));
      Run((sender_cancels ? from : to).Cancel());
      // Each side's state is read in one step and waited for whole: idle, with the cancelled line.
      const auto ended = [](const TransferState& s) { return !s.busy && s.status == TransferTexts::kCancelled; };
      EXPECT_TRUE(Eventually([&] { return ended(from.Snapshot()) && ended(to.Snapshot()); }))
          << from.Status() << " / " << to.Status();
      // Checked in each of the four rounds, which also lets the next one use the same target name
      // again.
      EXPECT_TRUE(fs::is_empty(Incoming()));
      EXPECT_TRUE(fs::is_empty(Outgoing()));
    }
  }
}

// An own offer refused before it is made (a file over 100 MiB, whatever its name) is told to its
// sender only: the peer hears nothing, and neither side reads as cancelled.
TEST_F(ViewerHostTest, AnOfferRefusedBeforeItIsMadeReachesNoOne) {
  StartSession();
  const auto counting = viewer_->Frame.Subscribe(
      [frames = frames_](ViewerClient&, std::span<const std::uint8_t>) { ++*frames; });
  // The viewer's input, the round trip below, is taken once the first frame arrived.
  ASSERT_TRUE(Eventually([&] { return viewer_->ReceivedFrame(); }));
  auto& host_files = HostFiles();
  const auto huge = Outgoing().parent_path() / "huge.bin";
  { std::ofstream(huge).close(); }
  fs::resize_file(huge, 104857601);  // sparse: one byte over the cap
  for (const bool viewer_sends : {true, false}) {
    for (const std::string name : {"huge.bin", "bad/name.bin"}) {
      SCOPED_TRACE(name + (viewer_sends ? " viewer to host" : " host to viewer"));
      auto& from = viewer_sends ? viewer_->Files() : host_files;
      auto& to = viewer_sends ? host_files : viewer_->Files();
      const auto offers = service_.CountOf(Shared::kTransferOffer);
      const auto cancels = service_.CountOf(Shared::kTransferCancel);
      try {
        Run(from.OfferFile(huge.string(), name));
        ADD_FAILURE() << "offered";
      } catch (const InvalidDataError& e) {
        EXPECT_EQ(std::string(e.what()), TransferTexts::kTooLarge);
      }
      EXPECT_FALSE(from.Busy());
      EXPECT_EQ(from.Status(), TransferTexts::kInitial);
      // What each side sent after the attempt has reached the other (a click the host applied, two
      // frames the viewer received): still nothing of the offer arrived anywhere.
      const auto inputs = platform_.Count("input");
      const auto frames = frames_->load();
      Run(viewer_->Input(Message{.Kind = std::string(Shared::kKindInput),
                                 .Action = std::string(Shared::kActionClick),
                                 .X = 0.5,
                                 .Y = 0.5}));
      EXPECT_TRUE(WaitFor([&](const AgentSnapshot&) { return platform_.Count("input") > inputs; }));
      EXPECT_TRUE(Eventually([&] { return frames_->load() >= frames + 2; }));
      EXPECT_EQ(service_.CountOf(Shared::kTransferOffer), offers);
      EXPECT_EQ(service_.CountOf(Shared::kTransferCancel), cancels);
      EXPECT_EQ(to.Status(), TransferTexts::kInitial);
      EXPECT_FALSE(to.Busy());
    }
  }
}

TEST_F(ViewerHostTest, ADigestMismatchLeavesNoFile) {
  StartSession();
  // Switched on once the session is running, and it stays on for both directions.
  service_.Configure([](Testing::RelayService::Script& s) { s.corrupt_chunks = true; });
  auto& host_files = HostFiles();
  for (const bool viewer_sends : {true, false}) {
    auto& from = viewer_sends ? viewer_->Files() : host_files;
    auto& to = viewer_sends ? host_files : viewer_->Files();
    Send(from, to, Bytes(10000, 3), Incoming() / "corrupt.bin");
    // The two ends finish differently: the receiver finds the mismatch and reports the failure
    // with its reason, while the sender ends with the cancelled line.
    const auto mismatch = std::string(TransferTexts::kFailed) + std::string(TransferTexts::kDigestMismatch);
    EXPECT_TRUE(Eventually([&] {
      const auto sender = from.Snapshot();
      const auto receiver = to.Snapshot();
      return !sender.busy && sender.status == TransferTexts::kCancelled && !receiver.busy &&
             receiver.status == mismatch;
    })) << from.Status() << " / " << to.Status();
    EXPECT_TRUE(fs::is_empty(Incoming()));
  }
}

}  // namespace
}  // namespace Velarn::Core
