// The page bridge's message protocol, the same on every transport (the web view's message channel,
// the loopback WebSocket of the tests):
//
//   call   {"id": n, "method": "connect", "args": [...]}                        page -> program
//   reply  {"id": n, "ok": true, "result": value}                               program -> page
//          {"id": n, "ok": false, "error": {"kind": "InvalidArgument", "message": "..."}}
//   event  {"event": "state", "state": {...}}                                   program -> page
//          {"event": "fault", "fault": "text"}                          program -> page
//          (a failure of the program's own that no call waits for, for the page's fault line)
//
// Every call is checked before anything acts on it: valid JSON of bounded size that names no member
// of an object twice, an integer id, a known method and exactly its arguments, each of its type and
// within its size. Anything else is answered with an error of kind "Bridge".
#pragma once

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace Velarn::App::Bridge {

inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

inline constexpr std::string_view kNotJsonText = "The page sent a message that is not JSON.";
inline constexpr std::string_view kTooLargeText = "The page sent a message that is too large.";
inline constexpr std::string_view kBadCallText = "The page sent a call without a valid id, method or arguments.";
inline constexpr std::string_view kUnknownCallText = "The page asked for an operation that does not exist.";
inline constexpr std::string_view kBadArgumentsText =
    "The page called an operation with arguments of the wrong number, type or size.";
inline constexpr std::string_view kForeignPageText = "Only the application's own page may call it.";
inline constexpr std::string_view kInternalText = "The application failed to answer.";

// The error kind of protocol failures and of failures that are no error of the core.
inline constexpr std::string_view kBridgeKind = "Bridge";

// A call the bridge refuses.
class BridgeError : public std::runtime_error {
 public:
  explicit BridgeError(std::string_view message) : std::runtime_error(std::string(message)) {}
};

// The page's operations.
enum class Method {
  kInit,
  kReady,
  kRelayUri,
  kConnect,
  kDisconnect,
  kDecide,
  kEnd,
  kSetPassword,
  kWebDeviceLink,
  kCancelFile,
  kSignIn,
  kSignOut,
  kLoadSavedLogin,
  kSaveLogin,
  kSendHostFile,
  kReceiveHostFile,
  kOpenReceivedFile,
  kOpenDevicePanel,
};

// A call that passed every check: its arguments are exactly those of its operation.
struct Call {
  boost::json::value id;
  Method method = Method::kInit;
  boost::json::array args;
};

// Reads one message of the page and checks it against its operation. Raises BridgeError; `id`
// receives the call's id as soon as it is known, so the refusal can name it.
Call ReadCall(std::string_view text, boost::json::value& id);

std::string EncodeResult(const boost::json::value& id, boost::json::value result);
std::string EncodeError(const boost::json::value& id, std::string_view kind, std::string_view message);
std::string EncodeEvent(std::string_view event, boost::json::value payload);

// The error kind name (as the page knows it) and the message of a failure.
std::pair<std::string, std::string> DescribeFailure(const std::exception_ptr& failure);

}  // namespace Velarn::App::Bridge
