#include "core/transfer/file_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/base64.h"
#include "core/base/ids.h"
#include "core/transfer/offer_name.h"
#include "support/held_fsync.h"
#include "support/held_source.h"
#include "support/test_files.h"
#include "support/waiting.h"

namespace Velarn::Core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Texts = TransferTexts;
using Testing::Bytes;
using Testing::ReadFile;
using Testing::WaitFor;
using Testing::WaitWhileMoving;
using Channel = asio::experimental::channel<void(boost::system::error_code, Message)>;

// Replaces the content of an existing file. The stream closes on return, so the next statement can
// already read the bytes.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Sorted because a directory iterator gives entries in no set order, while the tests compare whole
// lists. Staging files are listed like other entries, so an empty result also shows that none was
// left behind.
std::vector<std::string> Listing(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// The string stream keeps its own copy of the bytes, so a temporary may be passed, as in
// Source(Bytes(10000)).
std::unique_ptr<std::istream> Source(const std::string& bytes) {
  return std::make_unique<std::istringstream>(bytes);
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new id in the name keeps tests that run at the same time out of each other's directories,
    // and lets the tests compare complete listings.
    root_ = fs::temp_directory_path() / ("velarn-transfer-" + NewGuid());
    fs::create_directories(root_ / "out-a");
    fs::create_directories(root_ / "out-b");
    fs::create_directories(root_ / "in");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs `body` on one io_context with everything else the test spawned; returns when all of it ended.
  void Run(std::function<Task<void>()> body) {
    // The body's error is kept in `failure` instead of leaving at once, because the stop functions
    // have to run either way. It is thrown again afterwards, travels through the future, and
    // reaches the test at future.get().
    auto future = asio::co_spawn(io_, [&]() -> Task<void> {
      std::exception_ptr failure;
      try {
        co_await body();
      } catch (...) {
        failure = std::current_exception();
      }
      // A Pump loop waits on its channel until that channel is closed. Without these calls it
      // would remain pending work, and io_.run() below would not return.
      for (auto& stop : stops_) stop();
      if (failure) std::rethrow_exception(failure);
    }, asio::use_future);
    io_.run();
    // An io_context that ran out of work stays stopped, and a further run() would return at once.
    // The restart lets a test call Run several times.
    io_.restart();
    // The functions point into a Pair that may live for just one round of a test's loop. Clearing
    // them keeps the next Run from calling into a destroyed one.
    stops_.clear();
    future.get();
  }

  fs::path root_;
  asio::io_context io_;
  // Filled by Pair's constructor, called once by the next Run and then dropped.
  std::vector<std::function<void()>> stops_;
};

// Two transfers wired back to back, each with the receive loop an owner runs: messages are handed to
// Handle one at a time, in order. A tap sees (and may change) every message on the way.
class Pair {
 public:
  using Tap = std::function<void(Message&, bool from_a)>;

  // The channels are declared before the transfers, so they are built first and destroyed last,
  // and the transfers' send functions refer to live channels throughout. The pumps spawned here do
  // not start working until Run turns the io_context. They hold references into this object, so a
  // Pair has to outlive the Run that ends them.
  Pair(asio::io_context& io, const fs::path& root, std::vector<std::function<void()>>& stops)
      : to_a_(io, 4096),
        to_b_(io, 4096),
        a([this](Message m) { return Deliver(std::move(m), true); }, root / "out-a"),
        b([this](Message m) { return Deliver(std::move(m), false); }, root / "out-b") {
    asio::co_spawn(io, Pump(to_a_, a), asio::detached);
    asio::co_spawn(io, Pump(to_b_, b), asio::detached);
    stops.emplace_back([this] {
      to_a_.close();
      to_b_.close();
    });
  }

  Tap tap;
  std::vector<Message> from_a, from_b;
  std::vector<std::pair<bool, Message>> log;  // (sent by a, message), in sending order

 private:
  Channel to_a_, to_b_;

 public:
  FileTransfer a, b;

 private:
  Task<void> Deliver(Message message, bool from_a_side) {
    // The tap comes before the recording and the sending, so a message that it changes is recorded
    // and delivered in its changed form.
    if (tap) tap(message, from_a_side);
    (from_a_side ? from_a : from_b).push_back(message);
    log.emplace_back(from_a_side, message);
    // Named by destination: what a sends goes into to_b_, from which the second pump feeds b.
    auto& channel = from_a_side ? to_b_ : to_a_;
    const boost::system::error_code ok;
    co_await channel.async_send(ok, std::move(message), asio::use_awaitable);
  }

  static Task<void> Pump(Channel& channel, FileTransfer& transfer) {
    for (;;) {
      auto [ec, message] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
      // Closing the channel ends the wait with an error code instead of an exception, because of
      // as_tuple; this is how the stop function ends the loop.
      if (ec) co_return;
      // Awaited before the next receive, so a transfer is not handed a second message while it
      // still works on the first.
      co_await transfer.Handle(std::move(message));
    }
  }
};

// Carries files of several sizes from a to b and checks content, state and message order. The
// sizes sit on the chunk boundary: 4096 bytes fill one chunk, 4097 need a second for a single
// byte, and 3 * 1024 * 1024 + 5 bytes give 768 full chunks and one of 5 bytes. An empty file is
// sent with no chunk at all, just the done.
TEST_F(TransferTest, FilesArriveByteIdenticalInAcknowledgedChunks) {
  struct Case {
    std::size_t size;
    int chunks;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {4096, 1}, {4097, 2}, {3 * 1024 * 1024 + 5, 769}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Pair pair(io_, root_, stops_);
    const auto bytes = Bytes(c.size, static_cast<unsigned>(c.size));
    const auto target = root_ / "in" / ("file-" + std::to_string(c.size) + ".bin");
    Run([&]() -> Task<void> {
      auto source = Source(bytes);
      co_await pair.a.Offer(std::move(source), "report.bin", static_cast<std::int64_t>(c.size));
      const bool offered = co_await WaitFor([&] { return pair.b.Pending().has_value(); });
      EXPECT_TRUE(offered);
      const auto pending = *pair.b.Pending();
      EXPECT_EQ(pending.Name, "report.bin");
      EXPECT_EQ(pending.Size, static_cast<std::int64_t>(c.size));
      EXPECT_EQ(pending.Hash, Sha256Hex(bytes));
      EXPECT_EQ(pair.b.Status(), std::string(Texts::kIncoming) + "report.bin");
      const auto path = target.string();
      co_await pair.b.Accept(path);
      const bool delivered = co_await WaitWhileMoving([&] { return pair.a.Status() == Texts::kDelivered; },
                                                      [&] { return pair.b.Transferred(); });
      EXPECT_TRUE(delivered);
    });
    EXPECT_EQ(ReadFile(target), bytes);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(pair.b.Status(), Texts::kSaved);
    EXPECT_EQ(pair.b.CompletedPath(), target.string());
    EXPECT_FALSE(pair.b.Busy());
    EXPECT_FALSE(pair.a.Busy());
    EXPECT_EQ(pair.b.Total(), static_cast<std::int64_t>(c.size));
    EXPECT_EQ(pair.a.Transferred(), static_cast<std::int64_t>(c.size));
    // Stop and wait: each chunk went out only after the ack of the one before, and its data was at most
    // 4096 bytes.
    int chunks = 0;
    // Starts at 0 so that the rule below also fits the first chunk, which goes out before any ack.
    // For 4097 bytes, chunk 1 expects 0, the ack then raises it to 1, and chunk 2 expects 1.
    std::int32_t acked = 0;
    for (const auto& [by_a, m] : pair.log) {
      if (!by_a && m.Kind == Shared::kTransferAck) acked = m.Sequence;
      // Skips the offer, the done and what b sent, so `chunks` counts data messages alone and
      // doubles as the expected sequence number, which begins at 1.
      if (!by_a || m.Kind != Shared::kTransferChunk) continue;
      ++chunks;
      EXPECT_EQ(m.Sequence, chunks);
      EXPECT_EQ(acked, m.Sequence - 1);
      EXPECT_LE(Base64Decode(*m.Data).size(), 4096U);
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(pair.from_a.back().Kind, Shared::kTransferDone);
    EXPECT_EQ(pair.from_b.back().Kind, Shared::kTransferSaved);
    EXPECT_TRUE(Listing(root_ / "out-a").empty());
    EXPECT_EQ(Listing(root_ / "in").size(), 1U);
    // Each size has its own target name, so a file left here would make the next round's listing
    // hold two entries.
    fs::remove(target);
  }
}

// Runs the same transfer twice, cancelled once from each end. The canceller and its peer must both
// show the cancelled line, and neither the staged copy on the sending side nor the partial file
// beside the target may remain.
TEST_F(TransferTest, EitherSideCancelsMidwayAndNothingIsLeftBehind) {
  for (const bool sender_cancels : {true, false}) {
    SCOPED_TRACE(sender_cancels ? "sender" : "receiver");
    Pair pair(io_, root_, stops_);
    // This makes 64 chunks, so a cancel at the fifth falls long before the end and the received
    // count must stay below the full size.
    const auto bytes = Bytes(64 * 4096);
    const auto target = root_ / "in" / "big.bin";
    pair.tap = [&](Message& m, bool) {
      // The kind is tested as well because an ack also carries a sequence number, and the tap sees
      // both directions.
      if (m.Kind == Shared::kTransferChunk && m.Sequence == 5) {
        auto& side = sender_cancels ? pair.a : pair.b;
        // A tap is a plain function and cannot co_await, so the cancel is spawned as a coroutine
        // of its own. It therefore runs beside the delivery of chunk 5 and does not hold it up.
        asio::co_spawn(io_, side.Cancel(), asio::detached);
      }
    };
    Run([&]() -> Task<void> {
      auto source = Source(bytes);
      co_await pair.a.Offer(std::move(source), "big.bin", static_cast<std::int64_t>(bytes.size()));
      const bool pending = co_await WaitFor([&] { return pair.b.Pending().has_value(); });
      EXPECT_TRUE(pending);
      const auto path = target.string();
      co_await pair.b.Accept(path);
      const bool idle = co_await WaitFor([&] { return !pair.a.Busy() && !pair.b.Busy(); });
      EXPECT_TRUE(idle);
    });
    EXPECT_EQ(pair.a.Status(), Texts::kCancelled);
    EXPECT_EQ(pair.b.Status(), Texts::kCancelled);
    EXPECT_LT(pair.b.Transferred(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_TRUE(Listing(root_ / "in").empty());
    EXPECT_TRUE(Listing(root_ / "out-a").empty());
  }
}

// One transfer driven by the test, which plays the peer: it hands messages to Handle and records what the
// transfer sends.
class Single {
 public:
  // The message is recorded before a failure is thrown, so `sent` also shows what the transfer
  // tried to send while fail_sends was set. The members used by the send function are declared
  // before the transfer and outlive it; the subscription comes last and is dropped first.
  explicit Single(const fs::path& staging)
      : transfer([this](Message m) -> Task<void> {
          sent.push_back(std::move(m));
          if (fail_sends) throw WebSocketError("The connection to the relay is not open.", true);
          co_return;
        }, staging) {
    subscription = transfer.Changed.Subscribe([this] { ++changes; });
  }
  std::vector<Message> sent;
  bool fail_sends = false;
  int changes = 0;
  FileTransfer transfer;
  ChangedEvent::Subscription subscription;
};

Message Msg(std::string_view kind, std::string id) {
  Message m;
  m.Kind = std::string(kind);
  m.Id = std::move(id);
  return m;
}

// Size and hash are computed from the bytes, so the offer is true to its content, and a transfer
// fails only through what the test sends after it. The id is new on each call and is needed for
// the messages that follow.
Message OfferOf(const std::string& bytes, std::string name = "data.bin") {
  auto m = Msg(Shared::kTransferOffer, NewGuid());
  m.Name = std::move(name);
  m.Size = static_cast<std::int64_t>(bytes.size());
  m.Hash = Sha256Hex(bytes);
  return m;
}

// Sequence numbers start at 1. Nothing here limits the length, so the caller keeps `bytes` to the
// 4096 that fit one chunk unless it wants a refusal.
Message Chunk(const std::string& id, std::int32_t sequence, std::string_view bytes) {
  auto m = Msg(Shared::kTransferChunk, id);
  m.Sequence = sequence;
  m.Data = Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return m;
}

// Plays a peer that offers `bytes` and, once the transfer accepted the offer into `path`, sends
// them in one chunk and then done, and waits for the transfer's end (its check after done runs on
// its own).
Task<void> ReceiveInOneChunk(FileTransfer& transfer, const Message& offer, std::string path,
                             const std::string& bytes) {
  co_await transfer.Handle(offer);
  co_await transfer.Accept(path);
  const auto chunk = Chunk(*offer.Id, 1, bytes);
  co_await transfer.Handle(chunk);
  const auto done = Msg(Shared::kTransferDone, *offer.Id);
  co_await transfer.Handle(done);
  const bool ended = co_await WaitFor([&] { return !transfer.Busy(); });
  EXPECT_TRUE(ended);
}

// Plays each script after a valid offer and accept, and expects the same ending throughout: the
// failure line with its reason, a cancel that names the offer, an idle transfer, and no partial
// file. The existing file beside the target must survive the clean-up.
TEST_F(TransferTest, ProtocolViolationsEndTheTransferOnTheReceivingSide) {
  const auto bytes = Bytes(6000);
  // The 6000 bytes split into a full chunk of 4096 and a rest of 1904. Sending the full chunk
  // twice therefore makes 8192 bytes and passes the declared size, while a done after the first
  // alone comes 1904 bytes early.
  const std::string first(bytes.substr(0, 4096));
  const std::string second(bytes.substr(4096));
  struct Case {
    const char* what;
    // Messages after offer and accept, given the offer's Id.
    std::function<std::vector<Message>(const std::string&)> script;
    std::string failure;
  };
  const std::string bad_chunk(Texts::kBadChunk);
  const std::string bad_length(Texts::kBadChunkLength);
  const Case cases[] = {
      {"wrong sequence", [&](const std::string& id) { return std::vector{Chunk(id, 2, first)}; }, bad_chunk},
      {"repeated chunk",
       [&](const std::string& id) { return std::vector{Chunk(id, 1, first), Chunk(id, 1, first)}; }, bad_chunk},
      {"no data",
       [&](const std::string& id) {
         auto m = Chunk(id, 1, first);
         m.Data.reset();
         return std::vector{m};
       },
       bad_chunk},
      {"data of 5465 characters",
       [&](const std::string& id) {
         auto m = Chunk(id, 1, first);
         // A full chunk of 4096 bytes encodes to 4 * 1366 = 5464 characters, so this is one too
         // many. The expected reason is the bad chunk and not bad base64, which means that the
         // length is judged before the text is decoded.
         m.Data = std::string(5465, 'A');
         return std::vector{m};
       },
       bad_chunk},
      {"empty data", [&](const std::string& id) { return std::vector{Chunk(id, 1, "")}; }, bad_length},
      {"bad base64",
       [&](const std::string& id) {
         // The length is a multiple of four, so it is the asterisk, which is outside the alphabet,
         // that has to be noticed.
         auto m = Chunk(id, 1, first);
         m.Data = "QUJD*A==";
         return std::vector{m};
       },
       "The data is not valid base64."},
      {"base64 with white space",
       [&](const std::string& id) {
         auto m = Chunk(id, 1, first);
         // Many decoders skip line breaks; this one must refuse them.
         m.Data = "QUJD\nRA==";
         return std::vector{m};
       },
       "The data is not valid base64."},
      {"data past the size",
       [&](const std::string& id) { return std::vector{Chunk(id, 1, first), Chunk(id, 2, first)}; }, bad_length},
      {"early done",
       [&](const std::string& id) { return std::vector{Chunk(id, 1, first), Msg(Shared::kTransferDone, id)}; },
       std::string(Texts::kIncomplete)},
      {"wrong digest",
       [&](const std::string& id) {
         auto tampered = second;
         // Flips one bit and keeps the length, so sequence and size checks pass and the digest
         // alone can reveal the change, once the done arrives.
         tampered[0] = static_cast<char>(tampered[0] ^ 1);
         return std::vector{Chunk(id, 1, first), Chunk(id, 2, tampered), Msg(Shared::kTransferDone, id)};
       },
       std::string(Texts::kDigestMismatch)},
      {"unknown transfer kind",
       [&](const std::string& id) { return std::vector{Msg("file-shred", id)}; },
       std::string(Texts::kUnexpectedMessage)},
      {"saved sent to the receiver",
       [&](const std::string& id) { return std::vector{Msg(Shared::kTransferSaved, id)}; },
       std::string(Texts::kUnexpectedMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Single side(root_ / "out-a");
    const auto existing = root_ / "in" / "existing.txt";
    // A bystander in the target directory: the listing below must show it alone, which proves both
    // that the staging file is gone and that the clean-up took nothing else.
    WriteFile(existing, "keep me");
    const auto target = root_ / "in" / "data.bin";
    const auto offer = OfferOf(bytes);
    Run([&]() -> Task<void> {
      const auto path = target.string();
      const auto script = c.script(*offer.Id);
      co_await side.transfer.Handle(offer);
      co_await side.transfer.Accept(path);
      // The last message of each script is the one that breaks the rules, so the final message
      // sent must be the cancel that answers it.
      for (const auto& m : script) co_await side.transfer.Handle(m);
    });
    EXPECT_EQ(side.transfer.Status(), std::string(Texts::kFailed) + c.failure);
    // A fatal assertion, since back() on an empty vector is undefined.
    ASSERT_FALSE(side.sent.empty());
    EXPECT_EQ(side.sent.back().Kind, Shared::kTransferCancel);
    EXPECT_EQ(side.sent.back().Id, offer.Id);
    EXPECT_FALSE(side.transfer.Busy());
    EXPECT_EQ(Listing(root_ / "in"), std::vector<std::string>{"existing.txt"});
    EXPECT_EQ(ReadFile(existing), "keep me");
    fs::remove(existing);
  }
}

// The sender may go on only when the ack carries the number of the chunk that is under way. Of the
// 10000 bytes, sent as 4096, 4096 and 1808, only the first part is out when an ack for the second
// arrives.
TEST_F(TransferTest, SenderEndsOnAWrongAcknowledgement) {
  Single side(root_ / "out-a");
  Run([&]() -> Task<void> {
    auto source = Source(Bytes(10000));
    co_await side.transfer.Offer(std::move(source), "a.bin", 10000);
    // Offer creates the id itself, so the test learns it from the offer that was sent. The later
    // messages must carry it, or they would be ignored as belonging to another transfer.
    const auto id = *side.sent.back().Id;
    const auto accept = Msg(Shared::kTransferAccept, id);
    co_await side.transfer.Handle(accept);
    EXPECT_EQ(side.sent.back().Kind, Shared::kTransferChunk);
    auto ack = Msg(Shared::kTransferAck, id);
    ack.Sequence = 2;
    co_await side.transfer.Handle(ack);
  });
  EXPECT_EQ(side.transfer.Status(), std::string(Texts::kFailed) + std::string(Texts::kUnexpectedMessage));
  EXPECT_EQ(side.sent.back().Kind, Shared::kTransferCancel);
  EXPECT_TRUE(Listing(root_ / "out-a").empty());
}

// The next chunk is read while the last one travels: a chunk that cannot be read still fails the transfer
// only when it is due, after every chunk before it went out whole, and a later transfer starts from its
// own first byte.
TEST_F(TransferTest, AChunkThatCannotBeReadFailsTheTransferWhenItIsDue) {
  Single side(root_ / "out-a");
  const auto bytes = Bytes(10000);
  const auto later = Bytes(5000, 99);
  Run([&]() -> Task<void> {
    auto source = Source(bytes);
    co_await side.transfer.Offer(std::move(source), "a.bin", 10000);
    const auto id = *side.sent.back().Id;
    // The staged copy loses its end: the second chunk can no longer be read whole.
    const auto staged = Listing(root_ / "out-a");
    EXPECT_EQ(staged.size(), 1u);
    // The first chunk, bytes 0 to 4095, is still whole; the second needs data up to 8192 and finds
    // only 1904 of its 4096 bytes.
    fs::resize_file(root_ / "out-a" / staged.at(0), 6000);
    const auto accept = Msg(Shared::kTransferAccept, id);
    co_await side.transfer.Handle(accept);
    EXPECT_EQ(side.sent.back().Kind, Shared::kTransferChunk);
    EXPECT_EQ(side.sent.back().Data, Chunk(id, 1, bytes.substr(0, 4096)).Data);
    // No failure shows yet, although the second chunk is already unreadable at this point.
    EXPECT_EQ(side.transfer.Status(), std::string(Texts::kSending) + "a.bin");
    auto ack = Msg(Shared::kTransferAck, id);
    ack.Sequence = 1;
    co_await side.transfer.Handle(ack);
    EXPECT_EQ(side.sent.back().Kind, Shared::kTransferCancel);
    EXPECT_EQ(side.transfer.Status(), std::string(Texts::kFailed) + "The staging file ended early.");
    // Counts the first chunk alone; the one that could not be read adds nothing.
    EXPECT_EQ(side.transfer.Transferred(), 4096);

    auto next = Source(later);
    // The same transfer object is used again on purpose: whatever was read ahead for a.bin must
    // not turn up in b.bin. Its 5000 bytes go out as 4096 and 904, and both chunks are compared
    // with their content.
    co_await side.transfer.Offer(std::move(next), "b.bin", 5000);
    const auto second = *side.sent.back().Id;
    const auto accept_second = Msg(Shared::kTransferAccept, second);
    co_await side.transfer.Handle(accept_second);
    EXPECT_EQ(side.sent.back().Data, Chunk(second, 1, later.substr(0, 4096)).Data);
    auto ack_second = Msg(Shared::kTransferAck, second);
    ack_second.Sequence = 1;
    co_await side.transfer.Handle(ack_second);
    EXPECT_EQ(side.sent.back().Data, Chunk(second, 2, later.substr(4096)).Data);
    // The last chunk was sent but not acknowledged, so the transfer is still running; Reset ends
    // it and removes its staged copy.
    co_await side.transfer.Reset();
  });
  EXPECT_TRUE(Listing(root_ / "out-a").empty());
}

// Accept refuses a target that exists, but the file here appears after that check. The final step,
// when the done arrives, must therefore refuse by itself to replace it.
TEST_F(TransferTest, AFileAppearingAtTheTargetIsNeverOverwritten) {
  Single side(root_ / "out-a");
  const auto bytes = Bytes(100);
  const auto offer = OfferOf(bytes);
  const auto target = root_ / "in" / "data.bin";
  Run([&]() -> Task<void> {
    co_await side.transfer.Handle(offer);
    const auto path = target.string();
    co_await side.transfer.Accept(path);
    const auto chunk = Chunk(*offer.Id, 1, bytes);
    co_await side.transfer.Handle(chunk);
    WriteFile(target, "someone else's");
    const auto done = Msg(Shared::kTransferDone, *offer.Id);
    co_await side.transfer.Handle(done);
  });
  // Only the start of the line is checked, because this test does not fix the reason that follows
  // it.
  EXPECT_TRUE(side.transfer.Status().starts_with(Texts::kFailed));
  EXPECT_EQ(side.sent.back().Kind, Shared::kTransferCancel);
  EXPECT_EQ(ReadFile(target), "someone else's");
  // The list has just the foreign file, so the received data was removed from beside it as well.
  EXPECT_EQ(Listing(root_ / "in"), std::vector<std::string>{"data.bin"});
  EXPECT_FALSE(side.transfer.CompletedPath());
}

TEST_F(TransferTest, AcceptRules) {
  Single side(root_ / "out-a");
  const auto bytes = Bytes(10);
  const auto offer = OfferOf(bytes);
  const auto taken = root_ / "in" / "taken.bin";
  WriteFile(taken, "x");
  Run([&]() -> Task<void> {
    const auto nowhere = (root_ / "in" / "x").string();
    const auto taken_path = taken.string();
    const auto free_path = (root_ / "in" / "free.bin").string();
    const auto again_path = (root_ / "in" / "again.bin").string();
    EXPECT_THROW(co_await side.transfer.Accept(nowhere), InvalidOperationError);
    co_await side.transfer.Handle(offer);
    // A taken target leaves the offer pending; a free one then works.
    EXPECT_THROW(co_await side.transfer.Accept(taken_path), IoError);
    EXPECT_TRUE(side.transfer.Pending());
    co_await side.transfer.Accept(free_path);
    EXPECT_FALSE(side.transfer.Pending());
    EXPECT_TRUE(side.transfer.Busy());
    // The staging file lies beside the target, private.
    const auto staging = root_ / "in" / ("free.bin." + *offer.Id + ".velarn-partial");
    EXPECT_EQ(fs::status(staging).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THROW(co_await side.transfer.Accept(again_path), InvalidOperationError);
    co_await side.transfer.Reset();
    // A transfer cut off by its owner's end says so; with none current, Reset shows the initial
    // text.
    EXPECT_EQ(side.transfer.Status(), Texts::kEnded);
    co_await side.transfer.Reset();
  });
  EXPECT_EQ(side.transfer.Status(), Texts::kInitial);
  EXPECT_EQ(Listing(root_ / "in"), std::vector<std::string>{"taken.bin"});
  EXPECT_EQ(side.sent.size(), 1U);  // the accept; Reset sends nothing
}

TEST_F(TransferTest, NamesAreCheckedAgainstWhatTheFileSystemCanHold) {
  // The staging name adds a dot, the id of 32 characters and the suffix of 15 to the target's
  // name. With 207 bytes that makes 207 + 1 + 32 + 15 = 255, the longest name that common Linux
  // file systems hold.
  std::string longest;
  for (int i = 0; i < 103; ++i) longest += "\xC3\xA9";
  longest += "e";  // 207 bytes in 104 units
  const auto bytes = Bytes(10);
  // The longest name is staged beside its target and saved under it.
  {
    Single side(root_ / "out-a");
    const auto offer = OfferOf(bytes, longest);
    const auto target = root_ / "in" / longest;
    Run([&]() -> Task<void> {
      const auto path = target.string();
      co_await ReceiveInOneChunk(side.transfer, offer, path, bytes);
    });
    EXPECT_EQ(side.transfer.Status(), Texts::kSaved);
    EXPECT_EQ(ReadFile(target), bytes);
  }
  // One byte more, though only 105 units: the receiver answers with a cancel, the sender refuses to offer.
  {
    Single side(root_ / "out-a");
    // With 208 bytes the staging name would need 256. The limit must thus count bytes, since 105
    // UTF-16 units look harmless.
    const auto offer = OfferOf(bytes, longest + "e");
    Run([&]() -> Task<void> {
      co_await side.transfer.Handle(offer);
      EXPECT_FALSE(side.transfer.Pending());
      auto source = Source(bytes);
      const auto name = *offer.Name;
      EXPECT_THROW(co_await side.transfer.Offer(std::move(source), name, 10), InvalidDataError);
    });
    // This one message is the receiver's cancel; the Offer that threw must not have sent anything.
    EXPECT_EQ(side.sent.size(), 1U);
    EXPECT_TRUE(!side.sent.empty() && side.sent.back().Kind == Shared::kTransferCancel);
  }
  // A target path that cannot be looked at is an I/O error of its own, not an existing file; the offer stays.
  {
    Single side(root_ / "out-a");
    const auto offer = OfferOf(bytes);
    Run([&]() -> Task<void> {
      co_await side.transfer.Handle(offer);
      // A single name of 300 bytes is beyond the 255 that a directory entry can hold, so even
      // asking whether the target exists fails.
      const auto path = (root_ / "in" / std::string(300, 'n')).string();
      try {
        co_await side.transfer.Accept(path);
        ADD_FAILURE() << "accepted into a path the file system cannot hold";
      } catch (const IoError& e) {
        EXPECT_NE(e.what(), Texts::kTargetExists);
      }
      EXPECT_TRUE(side.transfer.Pending());
    });
    // Neither an accept nor a cancel went out, so the peer's offer stays open and another path may
    // still be tried.
    EXPECT_TRUE(side.sent.empty());
  }
}

TEST_F(TransferTest, AReaderNeverSeesAnEndedTransferWithItsOldStateLine) {
  // The page reads the transfer from its own thread while the transfer ends in every way it can; each
  // visible change is one step, so an idle transfer never shows the line of a transfer that is gone.
  Single side(root_ / "out-a");
  const auto bytes = Bytes(10);
  const auto target = root_ / "in" / "data.bin";
  std::atomic<bool> stop = false;
  std::atomic<long> reads = 0;
  std::vector<std::string> mixed;
  std::thread reader([&] {
    while (!stop) {
      // Busy flag and state line come from one Snapshot. Read through two separate calls, they
      // could straddle a change and look mixed even when the transfer itself is consistent.
      const auto state = side.transfer.Snapshot();
      ++reads;
      const bool running_line = state.status.starts_with(Texts::kIncoming) ||
                                state.status.starts_with(Texts::kReceiving);
      // An idle transfer may show how the last one ended, but not that one is offered or being
      // received. `mixed` is written by this thread alone and read by the test after the join, so
      // it needs no lock.
      if (!state.busy && running_line && mixed.size() < 10) mixed.push_back(state.status);
      if (state.busy && state.status == Texts::kSaved) mixed.push_back("busy and saved");
    }
  });
  // The four ways to end take turns, so each gets 100 rounds: a cancel from the peer, an own
  // cancel, a protocol failure and a file saved whole.
  constexpr int kRounds = 400;
  Run([&]() -> Task<void> {
    for (int round = 0; round < kRounds; ++round) {
      const auto offer = OfferOf(bytes);
      const auto path = target.string();
      if (round % 4 == 3) {
        co_await ReceiveInOneChunk(side.transfer, offer, path, bytes);
        // The later rounds accept into the same path, and Accept throws when the target exists.
        fs::remove(target);
        continue;
      }
      co_await side.transfer.Handle(offer);
      co_await side.transfer.Accept(path);
      switch (round % 4) {
        case 0: {
          const auto cancel = Msg(Shared::kTransferCancel, *offer.Id);
          co_await side.transfer.Handle(cancel);
          break;
        }
        case 1:
          co_await side.transfer.Cancel();
          break;
        default: {
          // The first chunk must have number 1, so number 2 makes the transfer fail.
          const auto bad = Chunk(*offer.Id, 2, bytes);
          co_await side.transfer.Handle(bad);
        }
      }
    }
  });
  stop = true;
  reader.join();
  // If the reader never got to run, an empty list of mixed states would prove nothing.
  EXPECT_GT(reads, 0);
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(mixed.empty()) << mixed.size() << " mixed states, first: " << mixed.front();
}

// Unlike a target that is taken, which leaves the offer pending, a failure to create the staging
// file ends the transfer: the caller gets the IoError and the peer gets a cancel. Here the parent
// directory does not exist.
TEST_F(TransferTest, AStagingFileThatCannotBeCreatedCancels) {
  Single side(root_ / "out-a");
  const auto offer = OfferOf(Bytes(10));
  Run([&]() -> Task<void> {
    const auto path = (root_ / "in" / "missing" / "x.bin").string();
    co_await side.transfer.Handle(offer);
    EXPECT_THROW(co_await side.transfer.Accept(path), IoError);
  });
  EXPECT_FALSE(side.transfer.Busy());
  EXPECT_EQ(side.sent.back().Kind, Shared::kTransferCancel);
  EXPECT_EQ(side.sent.back().Id, offer.Id);
}

TEST_F(TransferTest, OffersWhileBusyAreRefusedWithoutTouchingTheCurrentTransfer) {
  Single side(root_ / "out-a");
  const auto current = OfferOf(Bytes(10));
  auto hostile = OfferOf(Bytes(10), "../../.bashrc");
  Run([&]() -> Task<void> {
    co_await side.transfer.Handle(current);
    const int changes = side.changes;
    auto second = OfferOf(Bytes(20));
    co_await side.transfer.Handle(second);
    EXPECT_EQ(side.sent.back().Kind, Shared::kTransferCancel);
    EXPECT_EQ(side.sent.back().Id, second.Id);
    EXPECT_EQ(side.changes, changes);
    EXPECT_EQ(side.transfer.Pending()->Id, current.Id);
    // Offer while an incoming offer is pending: busy, the source closed, nothing staged.
    auto source = Source("abc");
    EXPECT_THROW(co_await side.transfer.Offer(std::move(source), "x", 3), InvalidOperationError);
    EXPECT_EQ(side.transfer.Pending()->Id, current.Id);
    co_await side.transfer.Cancel();
    // A hostile name is refused with a cancel naming it, and no transfer starts; with none current,
    // the line says what was refused.
    co_await side.transfer.Handle(hostile);
    EXPECT_EQ(side.sent.back().Id, hostile.Id);
    EXPECT_FALSE(side.transfer.Busy());
  });
  EXPECT_EQ(side.transfer.Status(), Texts::kRefusedName);
  EXPECT_TRUE(Listing(root_ / "out-a").empty());
}

// A peer's offer refused while no transfer is current: the cancel names it, and the state line says
// why it was refused (the size first, as for an own offer).
TEST_F(TransferTest, AnOfferRefusedWhileIdleSaysWhy) {
  const auto bytes = Bytes(10);
  struct Case {
    const char* what;
    std::function<void(Message&)> change;
    std::string_view status;
  };
  const Case cases[] = {
      {"too large", [](Message& m) { m.Size = 104857601; }, Texts::kRefusedTooLarge},
      {"too large with a bad name",
       [](Message& m) {
         m.Size = 104857601;
         m.Name = "a/b";
       },
       Texts::kRefusedTooLarge},
      {"a path for a name", [](Message& m) { m.Name = "../../.bashrc"; }, Texts::kRefusedName},
      {"a control character", [](Message& m) { m.Name = "a\tb.txt"; }, Texts::kRefusedName},
      // The form of the offer, not its name: as the page's module judges it.
      {"no name", [](Message& m) { m.Name.reset(); }, Texts::kRefusedMalformed},
      {"a short id", [](Message& m) { m.Id = std::string(31, 'a'); }, Texts::kRefusedMalformed},
      {"no digest", [](Message& m) { m.Hash.reset(); }, Texts::kRefusedMalformed},
      {"a negative size", [](Message& m) { m.Size = -1; }, Texts::kRefusedMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Single side(root_ / "out-a");
    auto offer = OfferOf(bytes);
    c.change(offer);
    Run([&]() -> Task<void> { co_await side.transfer.Handle(offer); });
    EXPECT_EQ(side.transfer.Status(), c.status);
    EXPECT_FALSE(side.transfer.Busy());
    EXPECT_EQ(side.changes, 1);
    ASSERT_EQ(side.sent.size(), 1u);
    EXPECT_EQ(side.sent[0].Kind, Shared::kTransferCancel);
    EXPECT_EQ(side.sent[0].Id, offer.Id);
  }
}

TEST_F(TransferTest, OfferFailuresCleanUpTheStagingFile) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string name;
    std::int64_t size;
    std::string error;
    bool staged;  // failed once the copy had begun: the transfer showed it and came back to its
                  // last line
  };
  const Case cases[] = {
      {"longer than declared", Bytes(70000), "a.bin", 69999, std::string(Texts::kSourceTooLong),
       true},
      {"shorter than declared", Bytes(100), "a.bin", 101, std::string(Texts::kSizeMismatch), true},
      {"bad name", "abc", "a/b", 3, std::string(Texts::kUnacceptableOffer), false},
      // The size alone is the reason: the text names the limit.
      {"too large", "", "a.bin", 104857601, std::string(Texts::kTooLarge), false},
      // No name would let it through: the size is the reason, on both sides.
      {"bad name and too large", "", "a/b", 104857601, std::string(Texts::kTooLarge), false},
      {"negative size", "", "a.bin", -1, std::string(Texts::kUnacceptableOffer), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Single side(root_ / "out-a");
    Run([&]() -> Task<void> {
      // The line of an earlier transfer, which the refused offer must not leave standing.
      auto earlier = Msg(Shared::kTransferCancel, std::string());
      earlier.Id.reset();
      earlier.Text = "The other side cancelled the last file.";
      co_await side.transfer.Handle(earlier);
      auto source = Source(c.bytes);
      try {
        co_await side.transfer.Offer(std::move(source), c.name, c.size);
        ADD_FAILURE() << "no error";
      } catch (const InvalidDataError& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    });
    EXPECT_FALSE(side.transfer.Busy());
    EXPECT_EQ(side.transfer.Status(), Texts::kInitial);
    EXPECT_EQ(side.changes,
              1 + (c.staged ? 2 : 1));  // shown as prepared (when it got that far), then cleared
    EXPECT_TRUE(side.sent.empty());
    EXPECT_TRUE(Listing(root_ / "out-a").empty());
  }
}

// A file offered by its path is opened once, without following a link or waiting on a pipe, and must be a
// regular file by that descriptor; it is declared at the length it has then.
TEST_F(TransferTest, AFileIsOfferedOnlyAsTheRegularFileItWasWhenOpened) {
  const auto folder = root_ / "picked";
  fs::create_directories(folder);
  const auto bytes = Bytes(70000);
  WriteFile(folder / "report.pdf", bytes);
  WriteFile(folder / "empty.txt", "");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  fs::create_symlink(folder / "report.pdf", folder / "link.pdf");
  fs::create_directories(folder / "folder");
  {
    std::ofstream(folder / "huge.bin").close();
    fs::resize_file(folder / "huge.bin", 104857601);  // sparse: one byte over the cap
  }
  const std::string not_regular(Texts::kNotRegularFile);
  struct Case {
    const char* file;
    std::optional<std::string> error;  // none: offered with the file's bytes
    const char* name = "sent.bin";
  };
  const Case cases[] = {
      {"report.pdf", std::nullopt},
      {"empty.txt", std::nullopt},
      {"pipe", not_regular},
      {"link.pdf", not_regular},
      {"folder", not_regular},
      {"missing.pdf", std::string(Texts::kUnreadableFile) + ": No such file or directory"},
      {"huge.bin", std::string(Texts::kTooLarge)},
      // The size comes first here too, though it is known only once the file is open.
      {"huge.bin", std::string(Texts::kTooLarge), "a/b"},
      {"report.pdf", std::string(Texts::kUnacceptableOffer), "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as " + c.name);
    Single side(root_ / "out-a");
    Run([&]() -> Task<void> {
      const auto path = (folder / c.file).string();
      try {
        co_await side.transfer.OfferFile(path, c.name);
        EXPECT_FALSE(c.error);
      } catch (const Error& e) {
        EXPECT_EQ(e.what(), c.error.value_or("no error"));
      }
    });
    if (c.error) {
      EXPECT_FALSE(side.transfer.Busy());
      EXPECT_TRUE(side.sent.empty());
      EXPECT_TRUE(Listing(root_ / "out-a").empty());
      continue;
    }
    const auto expected = ReadFile(folder / c.file);
    ASSERT_EQ(side.sent.size(), 1u);
    EXPECT_EQ(side.sent[0].Name, "sent.bin");
    EXPECT_EQ(side.sent[0].Size, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(side.sent[0].Hash, Sha256Hex(expected));
    EXPECT_EQ(side.transfer.Status(), std::string(Texts::kOffering) + "sent.bin");
    // What is sent comes from the staged copy, from its start.
    Run([&]() -> Task<void> {
      const auto accept = Msg(Shared::kTransferAccept, *side.sent[0].Id);
      co_await side.transfer.Handle(accept);
      co_await side.transfer.Reset();
    });
    if (!expected.empty()) {
      EXPECT_EQ(side.sent.back().Data, Chunk(*side.sent[0].Id, 1, expected.substr(0, 4096)).Data);
    }
  }
}

// Staging reads and hashes the whole file; it does so off the core's thread, which meanwhile serves what
// else it runs (frames, input). A slow source shows it: the thread's own timer keeps ticking between reads.
TEST_F(TransferTest, StagingLeavesTheCoreThreadFree) {
  // Delivers eight blocks of 4096 bytes and blocks its reader for 20 ms on each, so staging takes
  // at least 160 ms. At the start of each read it notes how far the ticks have come.
  class SlowSource final : public std::streambuf {
   public:
    explicit SlowSource(std::atomic<int>& ticks) : ticks_(ticks), block_(4096, 'x') {}
    std::vector<int> seen;  // the ticks counted at each read

   protected:
    int_type underflow() override {
      if (reads_ == 8) return traits_type::eof();
      seen.push_back(ticks_);
      ++reads_;
      std::this_thread::sleep_for(20ms);
      // The same block is handed out again each time. Marking it as wholly unread makes the stream
      // call underflow again after 4096 bytes.
      setg(block_.data(), block_.data(), block_.data() + block_.size());
      return traits_type::to_int_type(block_[0]);
    }

   private:
    std::atomic<int>& ticks_;
    std::string block_;
    int reads_ = 0;
  };
  std::atomic<int> ticks = 0;
  SlowSource slow(ticks);
  Single side(root_ / "out-a");
  // Plain, unlike ticks: this flag is touched only by coroutines on io_, while ticks is also read
  // on the thread that does the staging.
  bool staged = false;
  Run([&]() -> Task<void> {
    asio::co_spawn(io_, [&]() -> Task<void> {
      while (!staged) {
        co_await Delay(1ms, CancellationToken::None());
        ++ticks;
      }
    }, asio::detached);
    // An istream does not own the buffer it is given, so slow is declared outside and outlives the
    // transfer's use of it.
    auto source = std::make_unique<std::istream>(&slow);
    co_await side.transfer.Offer(std::move(source), "slow.bin", 8 * 4096);
    // Ends the ticking loop; as long as that loop runs, io_.run() has work and Run cannot return.
    staged = true;
  });
  ASSERT_EQ(slow.seen.size(), 8u);
  // If the staging ran on the core thread, its sleeps would keep the timer from firing, and the
  // count would be the same at the first and the last read.
  EXPECT_GT(slow.seen.back(), slow.seen.front()) << "no tick while the file was staged";
  EXPECT_EQ(side.sent.at(0).Hash, Sha256Hex(std::string(8 * 4096, 'x')));
}

// An operation started on the executor, and how it ended once it has.
struct Outcome {
  bool ended = false;
  std::exception_ptr failure;
  // The message of the error it ended with; empty when it succeeded.
  [[nodiscard]] std::string Text() const {
    if (!failure) return {};
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

// A transfer that records what it sends where the record outlives it.
std::unique_ptr<FileTransfer> Recording(std::shared_ptr<std::vector<Message>> sent,
                                        const fs::path& staging) {
  return std::make_unique<FileTransfer>(
      [sent](Message m) -> Task<void> {
        sent->push_back(std::move(m));
        co_return;
      },
      staging);
}

std::shared_ptr<Outcome> Start(asio::io_context& io, Task<void> task) {
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr failure) {
    outcome->failure = std::move(failure);
    outcome->ended = true;
  });
  return outcome;
}

// While a file is staged (its copy held on a latch here) the transfer is busy and shows it, and it
// serves everything else at once: the peer's offer is refused as busy, messages that are not for it
// are ignored, and Cancel or Reset abandon the staging, remove its file and fail the offer; nothing
// is offered after.
TEST_F(TransferTest, AStagedFileKeepsTheTransferBusyWhileEverythingElseIsServed) {
  struct Case {
    const char* what;
    bool cancel;
    std::string_view status;
    std::string_view error;
  };
  const Case cases[] = {
      {"cancel", true, Texts::kCancelled, Texts::kCancelled},
      {"reset", false, Texts::kEnded, Texts::kEnded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Single side(root_ / "out-a");
    auto hold = std::make_shared<Testing::SourceHold>();
    std::shared_ptr<Outcome> offer;
    const auto peer = OfferOf(Bytes(10));
    Run([&]() -> Task<void> {
      offer =
          Start(io_, side.transfer.Offer(std::make_unique<Testing::HeldSource>(hold, Bytes(5000)),
                                         "held.bin", 5000));
      const bool reading = co_await WaitFor([&] { return hold->Reading(); });
      EXPECT_TRUE(reading);
      const auto state = side.transfer.Snapshot();
      EXPECT_TRUE(state.busy);
      EXPECT_EQ(state.status, std::string(Texts::kPreparing) + "held.bin");
      EXPECT_FALSE(state.pending);
      EXPECT_EQ(state.total, 0);
      EXPECT_EQ(Listing(root_ / "out-a").size(), 1u);

      auto refused = Start(io_, side.transfer.Handle(peer));
      // The peer has not heard of the staged file: neither another transfer's message nor one
      // without an id ends it.
      auto other = Start(io_, side.transfer.Handle(Msg(Shared::kTransferCancel, NewGuid())));
      Message bare;
      bare.Kind = std::string(Shared::kTransferCancel);
      auto unnamed = Start(io_, side.transfer.Handle(bare));
      const bool served =
          co_await WaitFor([&] { return refused->ended && other->ended && unnamed->ended; });
      EXPECT_TRUE(served) << "a peer's message waited for the copy";
      EXPECT_TRUE(side.transfer.Busy());
      EXPECT_EQ(side.transfer.Status(), std::string(Texts::kPreparing) + "held.bin");

      auto ending = Start(io_, c.cancel ? side.transfer.Cancel() : side.transfer.Reset());
      const bool ended = co_await WaitFor([&] { return ending->ended && offer->ended; });
      EXPECT_TRUE(ended) << "ending the transfer waited for the copy";
      EXPECT_EQ(ending->Text(), "");
      EXPECT_FALSE(side.transfer.Busy());
      EXPECT_EQ(side.transfer.Status(), c.status);
      EXPECT_TRUE(Listing(root_ / "out-a").empty());
      hold->Release();
    });
    EXPECT_EQ(offer->Text(), c.error);
    ASSERT_TRUE(Testing::Eventually([&] { return hold->Closed(); }));
    // Only the refusal of the peer's offer went out, and nothing after the copy let go of the
    // source.
    ASSERT_EQ(side.sent.size(), 1u);
    EXPECT_EQ(side.sent[0].Kind, Shared::kTransferCancel);
    EXPECT_EQ(side.sent[0].Id, peer.Id);
    // The transfer is free for the next file.
    Run([&]() -> Task<void> { co_await side.transfer.Offer(Source("abc"), "next.txt", 3); });
    EXPECT_EQ(side.sent.back().Kind, Shared::kTransferOffer);
    EXPECT_EQ(side.sent.back().Name, "next.txt");
  }
}

// A transfer dropped while it stages a file takes the staging with it: its file is removed at once,
// the offer fails with a clear text when the copy ends, and nothing is sent for it, ever.
TEST_F(TransferTest, ATransferDroppedWhileItStagesAFileTakesTheStagingWithIt) {
  auto hold = std::make_shared<Testing::SourceHold>();
  auto sent = std::make_shared<std::vector<Message>>();
  auto transfer = Recording(sent, root_ / "out-a");
  std::shared_ptr<Outcome> offer;
  Run([&]() -> Task<void> {
    offer = Start(io_, transfer->Offer(std::make_unique<Testing::HeldSource>(hold, Bytes(5000)),
                                       "held.bin", 5000));
    const bool reading = co_await WaitFor([&] { return hold->Reading(); });
    EXPECT_TRUE(reading);
    transfer.reset();
    EXPECT_TRUE(Listing(root_ / "out-a").empty());
    hold->Release();
    const bool ended = co_await WaitFor([&] { return offer->ended; });
    EXPECT_TRUE(ended);
  });
  EXPECT_EQ(offer->Text(), Texts::kEnded);
  EXPECT_TRUE(Testing::Eventually([&] { return hold->Closed(); }));
  EXPECT_TRUE(sent->empty());
  EXPECT_TRUE(Listing(root_ / "out-a").empty());
}

// The received file is flushed and hashed off the executor after its last chunk; a transfer reset
// or dropped meanwhile leaves that check behind: nothing is moved into place or reported saved, and
// the staging file is gone.
TEST_F(TransferTest, AFileBeingCheckedAfterItsLastChunkGoesWithItsTransfer) {
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "reset");
    auto sent = std::make_shared<std::vector<Message>>();
    auto transfer = Recording(sent, root_ / "out-a");
    const auto bytes = Bytes(4000);
    const auto offer = OfferOf(bytes);
    const auto target = root_ / "in" / (dropped ? "dropped.bin" : "reset.bin");
    std::shared_ptr<Outcome> done;
    Run([&]() -> Task<void> {
      co_await transfer->Handle(offer);
      co_await transfer->Accept(target.string());
      const auto chunk = Chunk(*offer.Id, 1, bytes);
      co_await transfer->Handle(chunk);
      done = Start(io_, transfer->Handle(Msg(Shared::kTransferDone, *offer.Id)));
      // One turn of the executor: the handler runs up to its wait for the check, off the executor.
      co_await asio::post(io_, asio::use_awaitable);
      if (dropped) {
        transfer.reset();
      } else {
        co_await transfer->Reset();
      }
      const bool ended = co_await WaitFor([&] { return done->ended; });
      EXPECT_TRUE(ended);
    });
    EXPECT_EQ(done->Text(), "");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(Listing(root_ / "in").empty());
    fs::remove(target);
    ASSERT_FALSE(sent->empty());
    EXPECT_EQ(sent->back().Kind, Shared::kTransferAck);
    if (!dropped) {
      EXPECT_FALSE(transfer->Busy());
      EXPECT_EQ(transfer->Status(), Texts::kEnded);
    }
  }
}

// The received file's check after its last chunk holds up nothing (its flush is held here): Handle
// returns once the check began, the peer's next messages are served while it runs, and whatever
// ends the transfer before the check has ended abandons it: no file is kept and no saved goes out.
TEST_F(TransferTest, MessagesAreServedWhileTheReceivedFileIsCheckedAndAnEndAbandonsTheCheck) {
  const auto bytes = Bytes(5000);
  const std::string first(bytes.substr(0, 4096));
  const std::string second(bytes.substr(4096));
  const auto other_offer = OfferOf(Bytes(3), "other.bin");
  struct Case {
    const char* what;
    // What reaches the transfer while the check is held, given the offer's id.
    std::function<Task<void>(FileTransfer&, const std::string& id)> meanwhile;
    std::string status;
    bool kept;
    // The messages sent after the done, in order.
    std::vector<std::string_view> sent_after;
  };
  const std::string unexpected =
      std::string(Texts::kFailed) + std::string(Texts::kUnexpectedMessage);
  const Case cases[] = {
      {"nothing",
       [](FileTransfer&, const std::string&) -> Task<void> { co_return; },
       std::string(Texts::kSaved),
       true,
       {Shared::kTransferSaved}},
      {"the peer's cancel",
       [](FileTransfer& t, const std::string& id) -> Task<void> {
         co_await t.Handle(Msg(Shared::kTransferCancel, id));
       },
       std::string(Texts::kCancelled),
       false,
       {}},
      {"Cancel",
       [](FileTransfer& t, const std::string&) -> Task<void> { co_await t.Cancel(); },
       std::string(Texts::kCancelled),
       false,
       {Shared::kTransferCancel}},
      {"Reset",
       [](FileTransfer& t, const std::string&) -> Task<void> { co_await t.Reset(); },
       std::string(Texts::kEnded),
       false,
       {}},
      {"a chunk more",
       [&](FileTransfer& t, const std::string& id) -> Task<void> {
         co_await t.Handle(Chunk(id, 3, "x"));
       },
       unexpected,
       false,
       {Shared::kTransferCancel}},
      {"a second done",
       [](FileTransfer& t, const std::string& id) -> Task<void> {
         co_await t.Handle(Msg(Shared::kTransferDone, id));
       },
       unexpected,
       false,
       {Shared::kTransferCancel}},
      // Refused as busy, while the check goes on to its end.
      {"another offer",
       [&](FileTransfer& t, const std::string&) -> Task<void> { co_await t.Handle(other_offer); },
       std::string(Texts::kSaved),
       true,
       {Shared::kTransferCancel, Shared::kTransferSaved}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Single side(root_ / "out-a");
    const auto offer = OfferOf(bytes);
    const auto target = root_ / "in" / "checked.bin";
    Testing::FsyncHold hold;
    std::size_t before_done = 0;
    Run([&]() -> Task<void> {
      const auto path = target.string();
      co_await side.transfer.Handle(offer);
      co_await side.transfer.Accept(path);
      co_await side.transfer.Handle(Chunk(*offer.Id, 1, first));
      co_await side.transfer.Handle(Chunk(*offer.Id, 2, second));
      before_done = side.sent.size();
      const auto done = Start(io_, side.transfer.Handle(Msg(Shared::kTransferDone, *offer.Id)));
      const bool held = co_await WaitFor([] { return Testing::FsyncHold::Holding(); });
      EXPECT_TRUE(held);
      const bool returned = co_await WaitFor([&] { return done->ended; });
      EXPECT_TRUE(returned) << "the receive loop would wait for the check";
      co_await c.meanwhile(side.transfer, *offer.Id);
      // All of that was served while the check was still held.
      EXPECT_TRUE(Testing::FsyncHold::Holding());
      hold.Release();
      const bool ended = co_await WaitFor([&] { return !side.transfer.Busy(); });
      EXPECT_TRUE(ended);
    });
    EXPECT_EQ(side.transfer.Status(), c.status);
    std::vector<std::string_view> sent_after;
    for (auto i = before_done; i < side.sent.size(); ++i) sent_after.push_back(*side.sent[i].Kind);
    EXPECT_EQ(sent_after, c.sent_after);
    for (const auto& m : side.sent) {
      if (m.Kind == Shared::kTransferCancel && m.Id != other_offer.Id) {
        EXPECT_EQ(m.Id, offer.Id);
      }
    }
    EXPECT_EQ(fs::exists(target), c.kept);
    if (c.kept) {
      EXPECT_EQ(ReadFile(target), bytes);
      EXPECT_EQ(side.transfer.CompletedPath(), target.string());
    } else {
      EXPECT_TRUE(Listing(root_ / "in").empty());
      EXPECT_FALSE(side.transfer.CompletedPath());
    }
    fs::remove(target);
  }
}

TEST_F(TransferTest, SendFailuresReachTheOwnerAndCancelNotices) {
  Single side(root_ / "out-a");
  Run([&]() -> Task<void> {
    // Nothing current: a cancel only sets the text; another kind without Id fails without a cancel.
    co_await side.transfer.Cancel();
    EXPECT_EQ(side.transfer.Status(), Texts::kCancelled);
    // With no Id there is no transfer that a cancel could name, so the failure is shown on this
    // side only and nothing is sent.
    Message bare;
    bare.Kind = std::string(Shared::kTransferAck);
    co_await side.transfer.Handle(bare);
    EXPECT_EQ(side.transfer.Status(), std::string(Texts::kFailed) + std::string(Texts::kUnexpectedMessage));
    EXPECT_TRUE(side.sent.empty());
    // A cancel from the peer shows its reason.
    auto offer = OfferOf(Bytes(10));
    co_await side.transfer.Handle(offer);
    auto cancel = Msg(Shared::kTransferCancel, *offer.Id);
    cancel.Text = "<b>no thanks</b>";
    co_await side.transfer.Handle(cancel);
    // The peer's text is shown exactly as it came, markup included, so whoever displays the line
    // has to treat it as plain text.
    EXPECT_EQ(side.transfer.Status(), "<b>no thanks</b>");
    // A message of another transfer is ignored but still noticed.
    const int changes = side.changes;
    const auto other = Msg(Shared::kTransferDone, NewGuid());
    co_await side.transfer.Handle(other);
    EXPECT_EQ(side.changes, changes + 1);
    // The send function's errors are not transfer errors: they reach the caller.
    auto source = Source(Bytes(5000));
    co_await side.transfer.Offer(std::move(source), "b.bin", 5000);
    // Set only after the offer went out, so the first send to fail is that of the chunk which
    // answers the accept.
    side.fail_sends = true;
    const auto accept = Msg(Shared::kTransferAccept, *side.sent.back().Id);
    EXPECT_THROW(co_await side.transfer.Handle(accept), WebSocketError);
    // The chunk is counted before it is sent, so the 4096 bytes appear here although the send
    // threw.
    EXPECT_EQ(side.transfer.Transferred(), 4096);
    side.fail_sends = false;
    // The failed send did not end the transfer, so its staged copy is still there; Reset removes
    // it, as the listing below confirms.
    co_await side.transfer.Reset();
  });
  EXPECT_TRUE(Listing(root_ / "out-a").empty());
}

// Two sides that offer at the same moment, each message handed over by the test in the order of the
// case.
TEST_F(TransferTest, CrossedOffersCancelEachOther) {
  const auto bytes = std::string("two");
  // Both offers went out before either side saw the other's: each refuses the other's, and then
  // cancels its own when that refusal arrives.
  {
    Single a(root_ / "out-a");
    Single b(root_ / "out-b");
    Run([&]() -> Task<void> {
      co_await a.transfer.Offer(Source("one"), "one.txt", 3);
      co_await b.transfer.Offer(Source(bytes), "two.txt", 3);
      const auto from_a = a.sent.at(0);
      const auto from_b = b.sent.at(0);
      co_await b.transfer.Handle(from_a);
      co_await a.transfer.Handle(from_b);
      const auto refusal_of_a = b.sent.at(1);
      const auto refusal_of_b = a.sent.at(1);
      co_await a.transfer.Handle(refusal_of_a);
      co_await b.transfer.Handle(refusal_of_b);
    });
    EXPECT_EQ(a.transfer.Status(), Texts::kCancelled);
    EXPECT_EQ(b.transfer.Status(), Texts::kCancelled);
    EXPECT_FALSE(a.transfer.Busy());
    EXPECT_FALSE(b.transfer.Busy());
  }
  // One side's offer arrived while the other still prepared its file: it is refused at once, and
  // the other's offer then finds that side idle and waits there for its answer.
  {
    Single a(root_ / "out-a");
    Single b(root_ / "out-b");
    auto hold = std::make_shared<Testing::SourceHold>();
    Run([&]() -> Task<void> {
      auto staging = Start(
          io_, b.transfer.Offer(std::make_unique<Testing::HeldSource>(hold, bytes), "two.txt", 3));
      const bool reading = co_await WaitFor([&] { return hold->Reading(); });
      EXPECT_TRUE(reading);
      co_await a.transfer.Offer(Source("one"), "one.txt", 3);
      const auto from_a = a.sent.at(0);
      co_await b.transfer.Handle(from_a);
      const auto refusal = b.sent.at(0);
      EXPECT_EQ(refusal.Kind, Shared::kTransferCancel);
      co_await a.transfer.Handle(refusal);
      EXPECT_EQ(a.transfer.Status(), Texts::kCancelled);
      hold->Release();
      const bool offered = co_await WaitFor([&] { return staging->ended; });
      EXPECT_TRUE(offered);
      EXPECT_EQ(staging->Text(), "");
      const auto from_b = b.sent.at(1);
      co_await a.transfer.Handle(from_b);
    });
    ASSERT_TRUE(a.transfer.Pending());
    EXPECT_EQ(a.transfer.Pending()->Name, "two.txt");
    EXPECT_EQ(b.transfer.Status(), std::string(Texts::kOffering) + "two.txt");
    EXPECT_TRUE(Listing(root_ / "out-a").empty());
    EXPECT_EQ(Listing(root_ / "out-b").size(), 1u);
  }
  EXPECT_TRUE(Listing(root_ / "out-a").empty());
  EXPECT_TRUE(Listing(root_ / "out-b").empty());
}

TEST(ValidOfferTest, Table) {
  const auto id = std::string(32, 'a');
  const auto hash = std::string(64, 'F');
  // Each message starts out valid and a row changes one field, so the verdict depends on that
  // field alone.
  auto offer = [&](std::string name, std::int64_t size = 1) {
    Message m;
    m.Id = id;
    m.Hash = hash;
    m.Name = std::move(name);
    m.Size = size;
    return m;
  };
  struct Case {
    Message message;
    bool valid;
    const char* what;
  };
  auto with_id = [&](std::string value) {
    auto m = offer("a");
    m.Id = std::move(value);
    return m;
  };
  // Takes an optional so that one row can leave the hash out altogether.
  auto with_hash = [&](std::optional<std::string> value) {
    auto m = offer("a");
    m.Hash = std::move(value);
    return m;
  };
  // The names themselves are in the table shared with the page's rule (below); here what only bytes can say.
  const Case cases[] = {
      {offer("a", 0), true, "empty file"},
      {offer("a", 104857600), true, "100 MiB"},
      {offer("a", 104857601), false, "one byte over"},
      {offer("a", -1), false, "negative size"},
      {offer("\xFF\xFE"), false, "not UTF-8"},
      {offer("a\xED\xA0\x80"), false, "an encoded lone surrogate"},
      {with_id(std::string(31, 'a')), false, "id of 31"},
      {with_id(std::string(33, 'a')), false, "id of 33"},
      {with_id(std::string(31, 'a') + "g"), false, "id not hex"},
      {with_id("ABCDEF0123456789abcdef0123456789"), true, "id mixed case"},
      {with_hash(std::string(64, 'a')), true, "lower-case hash"},
      {with_hash(std::string(63, 'a')), false, "short hash"},
      {with_hash(std::nullopt), false, "no hash"},
  };
  for (const auto& c : cases) {
    // The row's description is added to the failure, since the two flags would not tell which row
    // was wrong.
    EXPECT_EQ(FileTransfer::ValidOffer(c.message), c.valid) << c.what;
  }
  // The helper above always sets a name, so the missing one is tried outside the table.
  auto no_name = offer("a");
  no_name.Name.reset();
  EXPECT_FALSE(FileTransfer::ValidOffer(no_name));
}

// The offered names that both name rules, this one and the page's, must judge alike.
TEST(ValidOfferTest, SharedNameCases) {
  // The build supplies the path of the case file through this macro.
  const auto cases = boost::json::parse(ReadFile(VELARN_OFFER_NAME_CASES)).at("cases").as_array();
  // Guards against a file that lost its entries: with an empty list the loop would check nothing
  // and the test would still pass.
  ASSERT_GT(cases.size(), 40u);
  for (const auto& entry : cases) {
    const auto& c = entry.as_object();
    const std::string name(c.at("name").as_string());
    SCOPED_TRACE(std::string(c.at("what").as_string()));
    Message offer;
    offer.Id = std::string(32, 'a');
    offer.Hash = std::string(64, 'F');
    offer.Name = name;
    offer.Size = 1;
    // The other fields are valid, so the whole-offer check and the bare name check must both give
    // the verdict that the file states.
    EXPECT_EQ(FileTransfer::ValidOffer(offer), c.at("valid").as_bool());
    EXPECT_EQ(ValidOfferName(name), c.at("valid").as_bool());
  }
}

// Offers refused by their size or their name, read from the table the page's module is tested with
// too: an own offer gets the size text or the general one, a peer's offer the size reason or the
// name reason, by the same rule on both sides.
TEST_F(TransferTest, SharedRefusalCases) {
  const auto cases =
      boost::json::parse(ReadFile(VELARN_OFFER_NAME_CASES)).at("refusals").as_array();
  ASSERT_GE(cases.size(), 4u);
  for (const auto& entry : cases) {
    const auto& c = entry.as_object();
    SCOPED_TRACE(std::string(c.at("what").as_string()));
    const std::string name(c.at("name").as_string());
    const auto size = c.at("size").to_number<std::int64_t>();
    const auto reason =
        c.at("reason").is_null() ? std::string() : std::string(c.at("reason").as_string());
    // An own offer, as the host makes one of a picked file of that size (a sparse file).
    const auto picked = root_ / "picked.bin";
    { std::ofstream(picked).close(); }
    fs::resize_file(picked, static_cast<std::uintmax_t>(size));
    Single own(root_ / "out-a");
    std::string own_error;
    Run([&]() -> Task<void> {
      try {
        const auto path = picked.string();
        co_await own.transfer.OfferFile(path, name);
        co_await own.transfer.Reset();
      } catch (const Error& e) {
        own_error = e.what();
      }
    });
    const std::string own_expected = reason == "size"   ? std::string(Texts::kTooLarge)
                                     : reason == "name" ? std::string(Texts::kUnacceptableOffer)
                                                        : std::string();
    EXPECT_EQ(own_error, own_expected);
    // The same offer from the peer.
    Single peer(root_ / "out-a");
    auto offer = OfferOf("", name);
    offer.Size = size;
    Run([&]() -> Task<void> { co_await peer.transfer.Handle(offer); });
    if (reason.empty()) {
      EXPECT_TRUE(peer.transfer.Pending()) << peer.transfer.Status();
    } else {
      EXPECT_EQ(peer.transfer.Status(),
                reason == "size" ? Texts::kRefusedTooLarge : Texts::kRefusedName);
    }
    fs::remove(picked);
  }
}

// Round trips cover each amount of padding: lengths of 1 and 4 end in two padding signs, 2 in one,
// 0 and 3 in none. The second part holds malformed texts, for which the decoder must throw and not
// return what it could read.
TEST(Base64Test, StrictDecoding) {
  for (std::size_t size : {0U, 1U, 2U, 3U, 4U, 4096U}) {
    const auto bytes = Bytes(size, static_cast<unsigned>(size) + 7);
    const auto text = Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // Each started group of three bytes becomes four characters: 0 bytes give 0, 1 gives 4, 4 give
    // 8 and 4096 give 5464.
    EXPECT_EQ(text.size(), 4 * ((size + 2) / 3));
    const auto back = Base64Decode(text);
    EXPECT_EQ(std::string(back.begin(), back.end()), bytes);
  }
  // The slashes show that the standard alphabet is used, where the URL form would have
  // underscores.
  EXPECT_EQ(Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>("\xFF\xFE"), 2)), "//4=");
  // The texts have a wrong length, padding that is misplaced or too long, white space, or
  // characters of the URL alphabet. QUJ= and QR== are well formed at first sight, but their last
  // character sets bits that belong to no byte: R is 17, binary 010001, and only its upper two
  // bits are used.
  for (const char* bad : {"A", "AB=", "A===", "=AAA", "AB=A", "QUJD\n", "QU JD", "QUJ=", "QR==", "QUJD-_==",
                          "QQ==QQ=="}) {
    EXPECT_THROW(Base64Decode(bad), InvalidDataError) << bad;
  }
}

}  // namespace
}  // namespace Velarn::Core
