#include "core/viewer/device_history.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/host/relay_address.h"
#include "core/wire/connection_texts.h"
#include "core/wire/message_json.h"
#include "core/wire/protocol.h"
#include "support/relay/relay_double.h"

namespace Velarn::Core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Testing::RelayConnection;
using Testing::RelayDouble;

std::string Json(const Message& message) { return MessageJsonContext::Default().WriteMessage(message); }

Message Reply(std::string kind, std::optional<std::string> text = std::nullopt, DeviceListPtr devices = nullptr) {
  Message m;
  m.Kind = std::move(kind);
  m.Text = std::move(text);
  m.Devices = std::move(devices);
  return m;
}

// After Get one of the two is set: `devices` when the coroutine returned, `error` when it threw.
// An empty list still counts as a result, so "no devices" and "failed" stay apart.
struct Outcome {
  std::optional<DeviceList> devices;
  std::exception_ptr error;
};

class HistoryTest : public ::testing::Test {
 protected:
  // The scripts record into this fixture: stop them before its members go.
  ~HistoryTest() override { relay_.Shutdown(); }

  // The relay reads the request, then plays `answer`; records the request and the client's close.
  void Script(std::function<Testing::Task<void>(RelayConnection&)> answer) {
    // `answer` is captured by value because the handler runs later, when Script has already
    // returned and its parameter is gone.
    relay_.OnConnection([this, answer](RelayConnection& connection) -> Testing::Task<void> {
      auto request = co_await connection.Read();
      if (!request) co_return;
      co_await answer(connection);
      // The client's close is seen only by reading past the answer until nothing more comes. The
      // close code is taken after that, once it is known.
      for (;;) {
        const auto more = co_await connection.Read();
        if (!more) break;
      }
      std::lock_guard lock(mutex_);
      close_code_ = connection.CloseCode();
      close_reason_ = connection.CloseReason();
    });
  }

  // An empty `relay` stands for the fixture's own double. The io_context is local, so the call
  // blocks until the request is finished and leaves no pending work to the next one.
  Outcome Get(OptionalText token, Timings timings = Timings::Default(), std::string relay = {}) {
    if (relay.empty()) relay = relay_.Address();
    asio::io_context io;
    auto future = asio::co_spawn(io, DeviceHistory::Get(relay, std::move(token), CancellationToken::None(), timings),
                                 asio::use_future);
    // Must come before future.get(): this thread is the only one that runs `io`, so waiting on the
    // future first would block forever.
    io.run();
    Outcome outcome;
    try {
      outcome.devices = future.get();
    } catch (...) {
      outcome.error = std::current_exception();
    }
    return outcome;
  }

  RelayDouble relay_;
  // Guards the two fields below, which the relay's script writes and the test reads.
  std::mutex mutex_;
  // Stays empty until a script has read to the end of its connection, so a test can wait for it to
  // be filled.
  std::optional<std::uint16_t> close_code_;
  std::string close_reason_;
};

// Checks type and text in one comparison. An exception that is not an E comes back as "other
// error: " plus its text, and no exception as "no error", so neither can be mistaken for the
// expected message.
template <typename E>
std::string ErrorText(const Outcome& outcome) {
  if (!outcome.error) return "no error";
  try {
    std::rethrow_exception(outcome.error);
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return {};
}

TEST_F(HistoryTest, ReturnsTheDevicesAndClosesNormally) {
  auto list = std::make_shared<DeviceList>();
  DeviceInfo first;
  first.Id = "123456789";
  first.Name = "Front desk";
  first.Online = true;
  list->push_back(std::make_shared<const DeviceInfo>(first));
  // A null entry must survive both the JSON and Get: the result keeps two entries, the second of
  // them null, instead of dropping it or failing.
  list->push_back(nullptr);
  const auto reply = Json(Reply(std::string(Shared::kKindHistory), std::nullopt, list));
  Script([reply](RelayConnection& c) { return c.SendText(reply); });

  const auto outcome = Get("operator-token");
  ASSERT_TRUE(outcome.devices) << ErrorText<Error>(outcome);
  ASSERT_EQ(outcome.devices->size(), 2U);
  EXPECT_EQ(*(*outcome.devices)[0], first);
  EXPECT_EQ((*outcome.devices)[1], nullptr);

  const auto received = relay_.Received();
  ASSERT_EQ(received.size(), 1U);
  const auto request = MessageJsonContext::Default().ReadMessage(received[0].bytes);
  EXPECT_EQ(request->Kind, Shared::kKindHistory);
  EXPECT_EQ(request->Token, "operator-token");
  Message expected;
  expected.Kind = std::string(Shared::kKindHistory);
  expected.Token = "operator-token";
  EXPECT_EQ(*request, expected);  // nothing else is set

  // Get may return before the relay has seen the close, so the test waits for the script to record
  // it.
  ASSERT_TRUE(relay_.WaitUntil([&](const auto&, auto) {
    std::lock_guard lock(mutex_);
    return close_code_.has_value();
  }));
  // Taken only after the wait: the predicate above locks the same mutex, which is not recursive.
  std::lock_guard lock(mutex_);
  EXPECT_EQ(close_code_, 1000);
  EXPECT_EQ(close_reason_, DeviceHistory::kCloseDescription);
}

TEST_F(HistoryTest, AnAbsentTokenIsSentAsNull) {
  // The reply carries no device list at all, and Get turns that into an empty list, not an error.
  const auto reply = Json(Reply(std::string(Shared::kKindHistory)));
  Script([reply](RelayConnection& c) { return c.SendText(reply); });
  const auto outcome = Get(std::nullopt);
  ASSERT_TRUE(outcome.devices);
  EXPECT_TRUE(outcome.devices->empty());
  // The raw bytes are searched because a parsed message would show an absent token the same way
  // for a null and for a missing key.
  EXPECT_NE(relay_.Received().at(0).bytes.find("\"token\":null"), std::string::npos);
}

TEST_F(HistoryTest, RefusedReplies) {
  const std::string failed(DeviceHistory::kFailedText);
  // `error` picks the exception type a case must end in. An empty `expected` means that the text
  // is not compared, only the type.
  struct Case {
    const char* what;
    std::function<Testing::Task<void>(RelayConnection&)> answer;
    std::function<std::string(const Outcome&)> error;
    std::string expected;
  };
  const auto error_with_text = Json(Reply(std::string(Shared::kKindError), "Token expired."));
  const auto error_without_text = Json(Reply(std::string(Shared::kKindError)));
  // Kinds are compared with case: "History" is not taken as a history reply, and its text becomes
  // the error, just as with an error message.
  const auto wrong_case = Json(Reply("History", "wrong case"));
  const Case cases[] = {
      {"error with text", [=](RelayConnection& c) { return c.SendText(error_with_text); },
       ErrorText<InvalidOperationError>, "Token expired."},
      {"error without text", [=](RelayConnection& c) { return c.SendText(error_without_text); },
       ErrorText<InvalidOperationError>, failed},
      {"kind in another case", [=](RelayConnection& c) { return c.SendText(wrong_case); },
       ErrorText<InvalidOperationError>, "wrong case"},
      {"binary", [](RelayConnection& c) { return c.SendBinary("\x01\x02"); }, ErrorText<InvalidOperationError>,
       failed},
      {"close", [](RelayConnection& c) { return c.SendClose(1000); }, ErrorText<InvalidOperationError>, failed},
      {"not JSON", [](RelayConnection& c) { return c.SendText("{\"kind\":"); },
       [](const Outcome& o) { return ErrorText<JsonError>(o).substr(0, 6); }, ""},
      {"oversize", [](RelayConnection& c) { return c.SendText(std::string(131073, ' ')); },
       ErrorText<InvalidDataError>, std::string(Protocol::kOversizeOrMixedText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script(c.answer);
    const auto outcome = Get("t");
    if (c.expected.empty()) {
      // The JSON reader's own message: only its kind matters.
      EXPECT_FALSE(c.error(outcome).starts_with("other")) << c.error(outcome);
      // That case cuts the text to six characters, so "no error" arrives as "no err" and a wrong
      // type as "other ". Ruling out both proves that a JsonError was thrown.
      EXPECT_NE(c.error(outcome), "no err");
    } else {
      EXPECT_EQ(c.error(outcome), c.expected);
    }
  }
}

TEST_F(HistoryTest, ASilentRelayRunsIntoTheDeadline) {
  Script([](RelayConnection& c) { return c.Sleep(10s); });
  Timings timings;
  timings.history_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = Get("t", timings);
  EXPECT_EQ(ErrorText<TimeoutError>(outcome), ConnectionTexts::kNoAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  relay_.Stop();
}

TEST_F(HistoryTest, ABadRelayAddressFailsBeforeConnecting) {
  const auto outcome = Get("t", Timings::Default(), "ftp://127.0.0.1/");
  EXPECT_EQ(ErrorText<InvalidArgumentError>(outcome), kBadRelayText);
  EXPECT_EQ(relay_.Connections(), 0U);
}

TEST_F(HistoryTest, AFailedConnectionIsTheWebSocketError) {
  RelayDouble::Options options;
  // The double listens, but serves its WebSocket under another path, so the failure comes from the
  // upgrade and not from a closed port.
  options.websocket_path = "/elsewhere";
  RelayDouble wrong_path(options);
  const auto outcome = Get("t", Timings::Default(), wrong_path.Address());
  // Stops the test on a null pointer, since rethrowing one is undefined.
  ASSERT_TRUE(outcome.error);
  EXPECT_THROW(std::rethrow_exception(outcome.error), WebSocketError);
}

}  // namespace
}  // namespace Velarn::Core
