#include "core/wire/protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>

#include "core/wire/connection_texts.h"
#include "core/wire/message_json.h"
#include "support/held_lookup.h"
#include "support/relay/failing_relay.h"
#include "support/relay/relay_double.h"
#include "support/run_to_end.h"
#include "support/tls/test_pki.h"

namespace Velarn::Core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Testing::RelayConnection;
using Testing::RelayDouble;
using Testing::RelayFailure;
using Testing::TellsOf;

using Testing::RunToEnd;

std::string Json(const Message& message) { return MessageJsonContext::Default().WriteMessage(message); }

// A socket that plays scripted fragments and holds sends until a test lets them go.
class ScriptedSocket final : public IWebSocket {
 public:
  // One scripted piece of a message; `end` marks the piece that completes it.
  struct Fragment {
    std::string bytes;
    WebSocketMessageType type;
    bool end;
  };

  explicit ScriptedSocket(Executor executor) : executor_(std::move(executor)) {}

  // Consumed from the front and kept between receives, so a test can queue several messages or
  // refill it later.
  std::deque<Fragment> fragments;
  // Gets one entry per send that completes; a send cut off while held leaves none.
  std::vector<std::string> sent;
  bool hold_sends = false;
  OneShot<bool> release_sends;

  Task<FragmentResult> ReceiveFragment(std::span<std::uint8_t> buffer, CancellationToken) override {
    // A script that runs dry without a close fails the read instead of hanging the test.
    if (fragments.empty()) throw WebSocketError("no more fragments");
    auto fragment = std::move(fragments.front());
    fragments.pop_front();
    if (fragment.bytes.size() > buffer.size()) {
      // Deliver in buffer-sized pieces, like a real socket would.
      fragments.push_front({fragment.bytes.substr(buffer.size()), fragment.type, fragment.end});
      fragment.bytes.resize(buffer.size());
      fragment.end = false;
    }
    std::ranges::copy(fragment.bytes, buffer.begin());
    co_return FragmentResult{fragment.bytes.size(), fragment.type, fragment.end};
  }

  // The span is copied only after any hold is over, so the caller's bytes must outlive the whole
  // await. Whether the socket is open is not checked here.
  Task<void> SendMessage(std::span<const std::uint8_t> bytes, WebSocketMessageType, CancellationToken token) override {
    if (hold_sends) {
      try {
        co_await release_sends.Wait(token);
      } catch (const OperationCanceledError&) {
        Abort();  // as the real socket does: a cut-off send ends the connection
        throw;
      }
    }
    sent.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // Leaves open_ as it is; in this class only Abort makes IsOpen false.
  Task<void> Close(std::uint16_t, CancellationToken) override { co_return; }
  [[nodiscard]] bool IsOpen() const override { return open_; }
  void Abort() override { open_ = false; }
  [[nodiscard]] Executor GetExecutor() const override { return executor_; }

 private:
  Executor executor_;
  bool open_ = true;
};

class ReceiveTest : public ::testing::Test {
 protected:
  // Declared before the socket, whose initializer takes its executor; members are initialized in
  // declaration order.
  asio::io_context io;
  std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>(io.get_executor());

  Received Receive() { return RunToEnd(io, Protocol::Receive(*socket, CancellationToken::None())); }
  void Text(std::string bytes, bool end = true) {
    socket->fragments.push_back({std::move(bytes), WebSocketMessageType::kText, end});
  }
};

TEST_F(ReceiveTest, KindMustBeOneToThirtyTwoAsciiLettersOrHyphens) {
  // The pairs sit on both sides of the rule: 32 letters pass and 33 fail, capitals and hyphens
  // pass, while an underscore, a digit, a space or a non-ASCII letter fails.
  const std::pair<std::string, bool> cases[] = {
      {"password-state", true},
      {"REGISTER", true},
      {std::string(32, 'k'), true},
      {"", false},
      {"file_offer", false},
      {"kind2", false},
      {"two words", false},
      {std::string(33, 'k'), false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& [kind, accepted] : cases) {
    // Each message is one small fragment that Receive consumes before judging the kind, so a
    // refusal leaves nothing behind for the next case.
    Text(Json(Message{.Kind = kind}));
    if (accepted) {
      EXPECT_EQ(Receive().message->Kind, kind);
    } else {
      try {
        Receive();
        ADD_FAILURE() << "accepted kind '" << kind << "'";
      } catch (const InvalidDataError& e) {
        // The text is compared as well because oversize and mixed messages raise the same
        // exception type with other wording.
        EXPECT_EQ(e.what(), std::string(Protocol::kBadMessageText));
      }
    }
  }
}

TEST_F(ReceiveTest, NullJsonAndMissingKindAreBadMessagesNotCloses) {
  for (const char* json : {"null", "{}", R"({"kind":null})"}) {
    Text(json);
    EXPECT_THROW(Receive(), InvalidDataError) << json;
  }
  // Text that does not parse surfaces as JsonError, whereas the inputs above are valid JSON that
  // lacks a kind.
  Text("{not json");
  EXPECT_THROW(Receive(), JsonError);
}

TEST_F(ReceiveTest, FragmentsAreJoinedAndCloseMidMessageYieldsNothing) {
  const auto json = Json(Message{.Kind = "status", .Text = std::string(40000, 'x')});
  Text(json.substr(0, 100), false);
  Text(json.substr(100, 20000), false);
  // Starts at 100 + 20000 = 20100, right after the two earlier pieces, and completes the message
  // through the default `end`.
  Text(json.substr(20100));
  auto received = Receive();
  ASSERT_TRUE(received.message);
  EXPECT_EQ(received.message->Text->size(), 40000u);

  Text(json.substr(0, 100), false);
  Text(json.substr(100, 100), false);
  // The close arrives before any piece with `end` set. The 200 bytes gathered so far are dropped,
  // and Receive reports the close by leaving both message and frame unset.
  socket->fragments.push_back({"", WebSocketMessageType::kClose, true});
  received = Receive();
  EXPECT_FALSE(received.message);
  EXPECT_FALSE(received.frame);
}

TEST_F(ReceiveTest, MixedFragmentTypesAreRefused) {
  // Joined, the two pieces would be the valid message {"kind":"x"}, so only the change from text
  // to binary can cause the refusal.
  Text("{\"kind\":", false);
  socket->fragments.push_back({"\"x\"}", WebSocketMessageType::kBinary, true});
  try {
    Receive();
    FAIL();
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(e.what(), std::string(Protocol::kOversizeOrMixedText));
  }
}

TEST_F(ReceiveTest, EmptyBinaryMessageIsAnEmptyFrame) {
  socket->fragments.push_back({"", WebSocketMessageType::kBinary, true});
  auto received = Receive();
  // The frame is present but empty, which keeps an empty binary message distinct from a close,
  // where frame is unset.
  ASSERT_TRUE(received.frame);
  EXPECT_TRUE(received.frame->empty());
  EXPECT_FALSE(received.message);
}

TEST(PeerTest, SendGivenUpWhileWaitingForTheGateSendsNothingAndTheSlowSendKeepsIt) {
  asio::io_context io;
  auto socket = std::make_shared<ScriptedSocket>(io.get_executor());
  socket->hold_sends = true;
  // The limit is far above the 20ms hold below, so the slow send is not meant to run into it.
  Peer peer(socket, 2s);
  CancellationSource give_up;
  std::vector<std::string> outcomes;
  // Name and token are taken by value because the coroutine outlives the call that creates it. The
  // closure is a named local for the same reason: its captures are used until io.run returns.
  // Errors become strings since a detached coroutine passes none on.
  auto send = [&](std::string name, CancellationToken token) -> Task<void> {
    try {
      const Message message{.Kind = name};
      co_await peer.Send(message, token);
      outcomes.push_back(name + ":sent");
    } catch (const OperationCanceledError&) {
      outcomes.push_back(name + ":cancelled");
    } catch (const Error& e) {
      outcomes.push_back(name + ":" + e.what());
    }
  };
  // Spawned first so that it takes the gate and then stalls in the held socket, leaving the second
  // send to wait for the gate.
  asio::co_spawn(io, send("slow", CancellationToken::None()), asio::detached);
  asio::co_spawn(io, send("waiting", give_up.Token()), asio::detached);
  // This lambda is passed uncalled, so co_spawn keeps it and its captures alive while the
  // coroutine runs.
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await Delay(20ms, CancellationToken::None());
    give_up.Cancel();
    // The first send finishes only after the waiting one has seen its cancellation; a fixed delay would not
    // guarantee that order on a busy machine.
    while (outcomes.empty()) co_await Delay(1ms, CancellationToken::None());
    socket->release_sends.TrySetValue(true);
  }, asio::detached);
  io.run();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"waiting:cancelled", "slow:sent"}));
  // One entry shows that the cancelled send never reached the socket. It must not abort the socket
  // either, unlike a cancellation in the middle of a send.
  ASSERT_EQ(socket->sent.size(), 1u);
  EXPECT_NE(socket->sent[0].find("\"slow\""), std::string::npos);
  EXPECT_TRUE(socket->IsOpen());
}

TEST(PeerTest, SendOnAbortedSocketIsInvalidStateAndLeavesTheGateFree) {
  asio::io_context io;
  auto socket = std::make_shared<ScriptedSocket>(io.get_executor());
  Peer peer(socket);
  peer.Dispose();
  peer.Dispose();  // idempotent
  // ScriptedSocket does not refuse sends after an abort, so the error has to come from Peer. The
  // second round shows that the failed first send gave the gate back; otherwise it would find the
  // gate still taken.
  for (int i = 0; i < 2; ++i) {
    try {
      RunToEnd(io, peer.Send(Message{.Kind = "end"}, CancellationToken::None()));
      FAIL();
    } catch (const WebSocketError& e) {
      EXPECT_TRUE(e.InvalidState());
    }
  }
}

TEST(PeerTest, NanIsRefusedBeforeAnythingIsSent) {
  asio::io_context io;
  auto socket = std::make_shared<ScriptedSocket>(io.get_executor());
  Peer peer(socket);
  // JSON has no NaN, so writing the message fails before any bytes reach the socket, and the
  // connection stays usable.
  EXPECT_THROW(RunToEnd(io, peer.Send(Message{.Kind = "input", .X = std::nan("")}, CancellationToken::None())),
               InvalidArgumentError);
  EXPECT_TRUE(socket->sent.empty());
  EXPECT_TRUE(socket->IsOpen());
}

// Over real loopback sockets against the relay double.
class TransportTest : public ::testing::Test {
 protected:
  asio::io_context io;

  std::shared_ptr<IWebSocket> Connect(const RelayDouble& relay, WebSocketOptions options = {}) {
    return RunToEnd(io, ConnectWebSocket(relay.WebSocketAddress(), options, CancellationToken::None()));
  }
  Received Receive(IWebSocket& socket) { return RunToEnd(io, Protocol::Receive(socket, CancellationToken::None())); }
};

// The largest text message that is still valid JSON: a status message padded to exactly `size` bytes.
std::string TextOfSize(std::size_t size) {
  const auto shell = Json(Message{.Kind = "status", .Text = ""});
  // The shell holds everything but the padding, and each 'a' takes one byte in JSON, so the sizes
  // add up exactly. `size` must not be below the shell's, or the unsigned subtraction wraps
  // around.
  return Json(Message{.Kind = "status", .Text = std::string(size - shell.size(), 'a')});
}

TEST_F(TransportTest, SizeLimitsHoldAtTheirBoundaries) {
  RelayDouble relay;
  relay.OnConnection([](RelayConnection& c) -> Testing::Task<void> {
    std::vector<std::string> text{TextOfSize(131072)};
    co_await c.SendFragments(true, std::move(text));
    // 8388508 + 100 bytes reach the limit of 8388608 exactly, across two fragments: the limit
    // applies to the joined message.
    std::vector<std::string> binary{std::string(8388608 - 100, 'b'), std::string(100, 'b')};
    co_await c.SendFragments(false, std::move(binary));
    co_await c.Read();
  });
  auto socket = Connect(relay);
  auto text = Receive(*socket);
  ASSERT_TRUE(text.message);
  auto frame = Receive(*socket);
  ASSERT_TRUE(frame.frame);
  EXPECT_EQ(frame.frame->size(), 8388608u);

  // Each case is one byte over. The first binary fragment fits by itself, and the single byte
  // after it crosses the limit.
  const std::vector<std::pair<bool, std::vector<std::string>>> over = {
      {true, {TextOfSize(131073)}},
      {false, {std::string(8388608, 'b'), std::string(1, 'b')}},
  };
  for (const auto& [is_text, fragments] : over) {
    // The captures are copies, so the stored script does not depend on the loop's variables when
    // the relay runs it.
    relay.OnConnection([is_text = is_text, fragments = fragments](RelayConnection& c) -> Testing::Task<void> {
      co_await c.SendFragments(is_text, fragments);
      co_await c.Read();
    });
    auto over_socket = Connect(relay);
    try {
      Receive(*over_socket);
      ADD_FAILURE() << "accepted an oversize " << (is_text ? "text" : "binary") << " message";
    } catch (const InvalidDataError& e) {
      EXPECT_EQ(e.what(), std::string(Protocol::kOversizeOrMixedText));
    }
    over_socket->Abort();
  }
}

TEST_F(TransportTest, CloseInTheMiddleOfAMessageYieldsNothing) {
  RelayDouble relay;
  relay.OnConnection([](RelayConnection& c) -> Testing::Task<void> {
    std::vector<std::string> parts{"{\"kind\":", "\"sta"};
    // Even an orderly close, status 1000, discards the unfinished message.
    co_await c.SendPartThenClose(std::move(parts), 1000);
    co_await c.Read();
  });
  auto socket = Connect(relay);
  auto received = Receive(*socket);
  EXPECT_FALSE(received.message);
  EXPECT_FALSE(received.frame);
}

TEST_F(TransportTest, MessagesArriveWholeAndInOrderBothWays) {
  RelayDouble relay;
  relay.OnConnection([](RelayConnection& c) -> Testing::Task<void> {
    auto registered = Json(Message{.Kind = "registered", .Id = "123456789"});
    co_await c.SendText(std::move(registered));
    co_await c.SendBinary(std::string("\xFF\xD8\xFF", 3));
    // Keeps reading so that the relay takes in what the client sends; an empty result means the
    // client has left.
    for (;;) {
      const auto more = co_await c.Read();
      if (!more) co_return;
    }
  });
  auto socket = Connect(relay);
  Peer peer(socket);
  EXPECT_EQ(Receive(*socket).message->Id, "123456789");
  EXPECT_EQ(Receive(*socket).frame->size(), 3u);
  RunToEnd(io, peer.Send(Message{.Kind = "register", .Name = "desk"}, CancellationToken::None()));
  const std::vector<std::uint8_t> frame(1000, 7);
  RunToEnd(io, peer.Send(frame, WebSocketMessageType::kBinary, CancellationToken::None()));
  // A finished send only means that the client has handed its bytes over. The relay receives them
  // in its own time, so the test waits for both before looking.
  ASSERT_TRUE(relay.WaitUntil([](const auto& received, auto) { return received.size() == 2; }));
  const auto received = relay.Received();
  EXPECT_TRUE(received[0].text);
  EXPECT_EQ(MessageJsonContext::Default().ReadMessage(received[0].bytes)->Name, "desk");
  EXPECT_FALSE(received[1].text);
  EXPECT_EQ(received[1].bytes.size(), 1000u);
}

TEST_F(TransportTest, TheRelayDoublesOwnScriptRecordsUntilTheClientLeaves) {
  RelayDouble relay;  // no script of the test's: every connection runs the double's own
  for (int connection = 1; connection <= 2; ++connection) {
    auto socket = Connect(relay);
    Peer peer(socket);
    RunToEnd(io, peer.Send(Message{.Kind = "register", .Name = "desk"}, CancellationToken::None()));
    ASSERT_TRUE(relay.WaitUntil([&](const auto& received, auto) {
      // The record grows across connections: one message after the first, two after the second.
      // Waiting before the abort keeps the message from being lost with the connection.
      return received.size() == static_cast<std::size_t>(connection);
    }));
    socket->Abort();
  }
  EXPECT_EQ(relay.Connections(), 2u);
}

TEST_F(TransportTest, SendCutOffByItsTimeLimitAbortsTheSocket) {
  RelayDouble relay;
  Testing::RelayConnection* stalled = nullptr;
  relay.OnConnection([&](RelayConnection& c) -> Testing::Task<void> {
    stalled = &c;
    co_await c.Sleep(5s);  // never reads, so the client's send backs up
  });
  auto socket = Connect(relay);
  Peer peer(socket, 100ms);
  const std::vector<std::uint8_t> big(8 * 1024 * 1024, 1);
  try {
    RunToEnd(io, peer.Send(big, WebSocketMessageType::kBinary, CancellationToken::None()));
    ADD_FAILURE() << "the send finished";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(std::string_view(e.what()), ConnectionTexts::kSendTooSlow);
  }
  EXPECT_FALSE(socket->IsOpen());
  try {
    RunToEnd(io, peer.Send(Message{.Kind = "end"}, CancellationToken::None()));
    FAIL();
  } catch (const WebSocketError& e) {
    EXPECT_TRUE(e.InvalidState());
    EXPECT_EQ(std::string_view(e.what()), ConnectionTexts::kNotOpen);
  }
  (void)stalled;
}

// Each common way for the relay to fail reads as a sentence of this program, the library's words at
// most after it; the error keeps the kind that callers branch on (the WebSocket error, or the
// time-out).
TEST_F(TransportTest, EachCommonFailureToConnectSaysWhatHappened) {
  for (const auto& c : Testing::CommonFailures()) {
    Testing::FailingRelay relay(c.failure);
    SCOPED_TRACE(relay.WebSocketAddress());
    CancellationSource limit;
    if (c.timed_out) limit.CancelAfter(io.get_executor(), 200ms);
    try {
      RunToEnd(io, ConnectWebSocket(relay.WebSocketAddress(), {}, limit.Token()));
      ADD_FAILURE() << "connected";
    } catch (const TimeoutError& e) {
      EXPECT_TRUE(c.timed_out) << e.what();
      EXPECT_TRUE(TellsOf(e.what(), c.sentence)) << e.what();
    } catch (const WebSocketError& e) {
      EXPECT_FALSE(c.timed_out) << e.what();
      EXPECT_FALSE(e.InvalidState());
      EXPECT_TRUE(TellsOf(e.what(), c.sentence)) << e.what();
    }
  }
}

// A name server that does not answer holds no connection past its time limit: the lookup is raced
// against it, and the time-out says the relay did not answer while the lookup is still held.
TEST_F(TransportTest, ANameLookupThatHangsEndsWithTheTimeLimit) {
  std::future<std::shared_ptr<IWebSocket>> connected;
  {
    Testing::LookupHold hold;
    CancellationSource limit;
    const std::string address = std::string("ws://relay.") + Testing::kHeldDomain + "/ws";
    const WebSocketOptions options;
    connected =
        asio::co_spawn(io, ConnectWebSocket(address, options, limit.Token()), asio::use_future);
    ASSERT_TRUE(Testing::RunUntil(io, [] { return Testing::LookupHold::Waiting() == 1; }));
    // The time limit passes while the lookup is held, and the connection ends with it.
    limit.CancelAfter(io.get_executor(), 1ms);
    ASSERT_TRUE(Testing::RunUntil(io, [&] {
      return connected.wait_for(0s) == std::future_status::ready;
    })) << "it waited for the lookup";
    EXPECT_EQ(Testing::LookupHold::Waiting(), 1);
  }
  io.run();
  io.restart();
  try {
    connected.get();
    ADD_FAILURE() << "connected";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), ConnectionTexts::kNoAnswer);
  }
}

TEST_F(TransportTest, ARelayThatDeclinesTheUpgradeSaysSoWithItsStatus) {
  RelayDouble relay;
  const auto wrong_path = "ws://127.0.0.1:" + std::to_string(relay.Port()) + "/elsewhere";
  relay.RefuseWebSockets(true);
  for (const auto& address : {wrong_path, relay.WebSocketAddress()}) {
    try {
      RunToEnd(io, ConnectWebSocket(address, {}, CancellationToken::None()));
      ADD_FAILURE() << "connected to " << address;
    } catch (const WebSocketError& e) {
      EXPECT_TRUE(TellsOf(e.what(), ConnectionTexts::kDeclined)) << e.what();
      EXPECT_NE(std::string_view(e.what()).find("HTTP status"), std::string_view::npos) << e.what();
    }
  }
}

// An established connection that the relay drops, in order or with a reset, is a lost connection.
TEST_F(TransportTest, AnOpenConnectionThatEndsWithoutACloseIsLost) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "end of stream");
    RelayDouble relay;
    relay.OnConnection([reset](RelayConnection& c) -> Testing::Task<void> {
      co_await c.Read();
      if (reset) {
        c.Reset();
      } else {
        c.Abort();
      }
    });
    auto socket = Connect(relay);
    Peer peer(socket);
    RunToEnd(io, peer.Send(Message{.Kind = "status"}, CancellationToken::None()));
    try {
      Receive(*socket);
      ADD_FAILURE() << "received";
    } catch (const WebSocketError& e) {
      EXPECT_TRUE(TellsOf(e.what(), ConnectionTexts::kLost)) << e.what();
    }
  }
}

// A receive that its caller's time limit ends is the relay not answering.
TEST_F(TransportTest, AReceiveOverItsTimeLimitIsTheRelayNotAnswering) {
  RelayDouble relay;
  relay.OnConnection([](RelayConnection& c) { return c.Sleep(5s); });
  auto socket = Connect(relay);
  CancellationSource limit;
  limit.CancelAfter(io.get_executor(), 100ms);
  try {
    RunToEnd(io, Protocol::Receive(*socket, limit.Token()));
    ADD_FAILURE() << "received";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(std::string_view(e.what()), ConnectionTexts::kNoAnswer);
  }
}

class TlsTest : public TransportTest {
 protected:
  // A fixture member, so the certificate files exist for the whole test.
  Testing::TempDir dir;
};

TEST_F(TlsTest, TrustedCertificateConnectsAndUntrustedOrWrongNameIsRefused) {
  const auto pki = Testing::MakeTestPki(dir.Path(), {"localhost", "127.0.0.1"});
  RelayDouble relay({.certificate_file = pki.certificate_file, .key_file = pki.key_file});
  relay.OnConnection([](RelayConnection& c) -> Testing::Task<void> {
    auto status = Json(Message{.Kind = "status", .Text = "hello"});
    co_await c.SendText(std::move(status));
    co_await c.Read();
  });

  WebSocketOptions trusted{.extra_ca_file = pki.ca_file};
  for (const auto* host : {"127.0.0.1", "localhost"}) {
    const auto address = "wss://" + std::string(host) + ":" + std::to_string(relay.Port()) + "/ws";
    auto socket = RunToEnd(io, ConnectWebSocket(address, trusted, CancellationToken::None()));
    EXPECT_EQ(Receive(*socket).message->Text, "hello") << host;
    socket->Abort();
  }

  // The system's trust store alone does not know the throw-away CA; a trusted CA's certificate for
  // another name is refused as well, reached by a name or by an address. Each says that the relay's
  // certificate was refused, and why.
  Testing::TempDir other_dir;
  const auto other = Testing::MakeTestPki(other_dir.Path(), {"relay.other.example"});
  RelayDouble other_relay({.certificate_file = other.certificate_file, .key_file = other.key_file});
  WebSocketOptions other_trusted{.extra_ca_file = other.ca_file};
  const auto other_by_name = "wss://localhost:" + std::to_string(other_relay.Port()) + "/ws";
  struct Refused {
    std::string address;
    WebSocketOptions options;
    std::string_view why;
  };
  const std::vector<Refused> refused{
      {relay.WebSocketAddress(), {}, "certificate"},
      {other_relay.WebSocketAddress(), other_trusted, "mismatch"},
      {other_by_name, other_trusted, "mismatch"},
  };
  for (const auto& [address, options, why] : refused) {
    try {
      RunToEnd(io, ConnectWebSocket(address, options, CancellationToken::None()));
      ADD_FAILURE() << "connected to " << address;
    } catch (const WebSocketError& e) {
      EXPECT_TRUE(TellsOf(e.what(), ConnectionTexts::kCertificateRefused)) << e.what();
      EXPECT_NE(std::string_view(e.what()).find(why), std::string_view::npos) << e.what();
    }
  }
}

TEST_F(TlsTest, TlsToARelayThatSpeaksNoTlsIsNoSecureConnection) {
  Testing::FailingRelay plain(RelayFailure::kNotHttp);
  const auto address = "wss" + plain.WebSocketAddress().substr(2);
  try {
    RunToEnd(io, ConnectWebSocket(address, {}, CancellationToken::None()));
    ADD_FAILURE() << "connected";
  } catch (const WebSocketError& e) {
    EXPECT_TRUE(TellsOf(e.what(), ConnectionTexts::kSecureFailed)) << e.what();
  }
}

TEST_F(TransportTest, CancellingAConnectInProgressEndsItWithTheCancellationError) {
  // A listener that never answers the upgrade: the connection hangs until the token ends it.
  asio::io_context server_io;
  // Port 0 lets the system pick a free one. The acceptor listens from construction, so TCP
  // connects although nothing is accepted and server_io never runs.
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto address = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws";
  CancellationSource limit;
  // The timer uses the client's io_context, so it fires while RunToEnd drives the connect. A token
  // ended by its time limit surfaces as TimeoutError, unlike the WebSocketError of a refused
  // connect.
  limit.CancelAfter(io.get_executor(), 100ms);
  EXPECT_THROW(RunToEnd(io, ConnectWebSocket(address, {}, limit.Token())), TimeoutError);
}

}  // namespace
}  // namespace Velarn::Core
