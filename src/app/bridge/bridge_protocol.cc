#include "app/bridge/bridge_protocol.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/errors.h"

namespace Velarn::App::Bridge {

namespace json = boost::json;

namespace {

// Ids are the page's counters: whole numbers that JavaScript holds exactly.
constexpr std::int64_t kMaxId = (std::int64_t{1} << 53) - 1;
// The longest method name read; every real one is far shorter.
constexpr std::size_t kMaxMethodBytes = 64;
// Bounds of the page's arguments; the core checks the finer rules of each.
constexpr std::size_t kAddressBytes = 2048;
constexpr std::size_t kNameBytes = 1024;
constexpr std::size_t kSecretBytes = 1024;
constexpr std::size_t kTokenBytes = 8192;
constexpr std::size_t kIdBytes = 256;
constexpr std::size_t kPathBytes = 4096;
constexpr std::size_t kLinkBytes = 8192;
// A user name or password of a remembered sign-in; the core's own limits are far lower.
constexpr std::size_t kMaxCredentialBytes = 1024;

enum class Arg {
  kText,         // a string of at most `max_bytes` UTF-8 bytes
  kBool,
  kCredentials,  // {"username": text, "password": text} or null
  kOffer,        // a file offer: a message object in the wire's JSON form
};

struct ArgRule {
  Arg kind;
  std::size_t max_bytes = 0;
  bool nullable = false;  // a text that may be null
};

struct Operation {
  Method method;
  std::vector<ArgRule> args;
};

const std::unordered_map<std::string_view, Operation>& Operations() {
  static const std::unordered_map<std::string_view, Operation> operations{
      {"init", {Method::kInit, {}}},
      {"ready", {Method::kReady, {}}},
      {"relayUri", {Method::kRelayUri, {{Arg::kText, kAddressBytes}}}},
      {"connect", {Method::kConnect, {{Arg::kText, kAddressBytes}, {Arg::kText, kNameBytes}}}},
      {"disconnect", {Method::kDisconnect, {}}},
      {"decide", {Method::kDecide, {{Arg::kBool}, {Arg::kText, kIdBytes}, {Arg::kBool}}}},
      {"end", {Method::kEnd, {}}},
      {"setPassword", {Method::kSetPassword, {{Arg::kText, kSecretBytes}}}},
      {"webDeviceLink", {Method::kWebDeviceLink, {{Arg::kText, kAddressBytes}}}},
      {"cancelFile", {Method::kCancelFile, {}}},
      {"signIn",
       {Method::kSignIn,
        {{Arg::kText, kAddressBytes}, {Arg::kText, kNameBytes}, {Arg::kText, kSecretBytes}}}},
      {"signOut", {Method::kSignOut, {{Arg::kText, kAddressBytes}, {Arg::kText, kTokenBytes}}}},
      {"loadSavedLogin", {Method::kLoadSavedLogin, {{Arg::kText, kAddressBytes}}}},
      {"saveLogin", {Method::kSaveLogin, {{Arg::kText, kAddressBytes}, {Arg::kCredentials}}}},
      {"sendHostFile", {Method::kSendHostFile, {}}},
      {"receiveHostFile", {Method::kReceiveHostFile, {{Arg::kOffer}}}},
      {"openReceivedFile", {Method::kOpenReceivedFile, {{Arg::kText, kPathBytes, true}}}},
      {"openDevicePanel", {Method::kOpenDevicePanel, {{Arg::kText, kLinkBytes}}}},
  };
  return operations;
}

// Builds the message as boost::json::parse does, and notes the members that an object names more
// than once: the built object keeps only the last of them, so a check of the built value alone
// would pass a call that says two things. The page's own calls never repeat a member.
class CallHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  CallHandler() { stack_.reset(); }

  // The whole message once the parser is done with it.
  json::value Release() { return stack_.release(); }
  // The outermost object names `id` more than once.
  [[nodiscard]] bool IdRepeated() const { return id_repeated_; }
  // The outermost object names a member more than once.
  [[nodiscard]] bool CallRepeats() const { return call_repeats_; }
  // An object inside the outermost one names a member more than once.
  [[nodiscard]] bool InnerRepeats() const { return inner_repeats_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    names_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    names_.pop_back();
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    key_.append(part.data(), part.size());
    stack_.push_chars(part);
    return true;
  }
  bool on_key(json::string_view last, std::size_t, json::error_code&) {
    key_.append(last.data(), last.size());
    if (!names_.back().insert(key_).second) {
      if (names_.size() > 1) {
        inner_repeats_ = true;
      } else {
        call_repeats_ = true;
        id_repeated_ = id_repeated_ || key_ == "id";
      }
    }
    key_.clear();
    stack_.push_key(last);
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    stack_.push_chars(part);
    return true;
  }
  bool on_string(json::string_view last, std::size_t, json::error_code&) {
    stack_.push_string(last);
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t value, json::string_view, json::error_code&) {
    stack_.push_int64(value);
    return true;
  }
  bool on_uint64(std::uint64_t value, json::string_view, json::error_code&) {
    stack_.push_uint64(value);
    return true;
  }
  bool on_double(double value, json::string_view, json::error_code&) {
    stack_.push_double(value);
    return true;
  }
  bool on_bool(bool value, json::error_code&) {
    stack_.push_bool(value);
    return true;
  }
  bool on_null(json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  json::value_stack stack_;
  // The member names of each open object, the innermost last.
  std::vector<std::unordered_set<std::string>> names_;
  std::string key_;  // the parts of the key being read
  bool id_repeated_ = false;
  bool call_repeats_ = false;
  bool inner_repeats_ = false;
};

bool TextWithin(const json::value& value, std::size_t max_bytes) {
  return value.is_string() && value.as_string().size() <= max_bytes;
}

bool Fits(const json::value& value, const ArgRule& rule) {
  switch (rule.kind) {
    case Arg::kText:
      return (rule.nullable && value.is_null()) || TextWithin(value, rule.max_bytes);
    case Arg::kBool:
      return value.is_bool();
    case Arg::kCredentials: {
      if (value.is_null()) return true;
      if (!value.is_object() || value.as_object().size() != 2) return false;
      const auto& object = value.as_object();
      const auto* user = object.if_contains("username");
      const auto* password = object.if_contains("password");
      return user != nullptr && password != nullptr && TextWithin(*user, kMaxCredentialBytes) &&
             TextWithin(*password, kMaxCredentialBytes);
    }
    case Arg::kOffer:
      return value.is_object();
  }
  return false;
}

// Raises BridgeError(kBadArgumentsText) unless `args` are exactly one value per rule, in order.
void CheckArguments(const json::array& args, const std::vector<ArgRule>& rules) {
  if (args.size() != rules.size()) throw BridgeError(kBadArgumentsText);
  std::size_t index = 0;
  for (const auto& rule : rules) {
    if (!Fits(args[index++], rule)) throw BridgeError(kBadArgumentsText);
  }
}

const char* KindName(Core::ErrorKind kind) {
  switch (kind) {
    case Core::ErrorKind::kInvalidArgument: return "InvalidArgument";
    case Core::ErrorKind::kInvalidOperation: return "InvalidOperation";
    case Core::ErrorKind::kInvalidData: return "InvalidData";
    case Core::ErrorKind::kNotSupported: return "NotSupported";
    case Core::ErrorKind::kIo: return "Io";
    case Core::ErrorKind::kWebSocket: return "WebSocket";
    case Core::ErrorKind::kHttpRequest: return "HttpRequest";
    case Core::ErrorKind::kHttpStatus: return "HttpStatus";
    case Core::ErrorKind::kJson: return "Json";
    case Core::ErrorKind::kCancelled: return "Cancelled";
    case Core::ErrorKind::kCryptographic: return "Cryptographic";
  }
  return "Bridge";
}

}  // namespace

Call ReadCall(std::string_view text, json::value& id) {
  id = nullptr;
  if (text.size() > kMaxMessageBytes) throw BridgeError(kTooLargeText);
  json::basic_parser<CallHandler> parser{json::parse_options{}};
  json::error_code error;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  if (error || used != text.size()) throw BridgeError(kNotJsonText);
  const auto& noted = parser.handler();
  json::value message = parser.handler().Release();
  if (!message.is_object()) throw BridgeError(kBadCallText);
  auto& object = message.as_object();
  // Every whole number that JSON text holds within the id's range is read as a signed one.
  const auto* raw_id = object.if_contains("id");
  if (noted.IdRepeated() || raw_id == nullptr || !raw_id->is_int64() || raw_id->as_int64() < 0 ||
      raw_id->as_int64() > kMaxId) {
    throw BridgeError(kBadCallText);
  }
  id = raw_id->as_int64();
  const auto* method = object.if_contains("method");
  auto* args = object.if_contains("args");
  if (noted.CallRepeats() || object.size() != 3 || method == nullptr || !method->is_string() ||
      method->as_string().size() > kMaxMethodBytes || args == nullptr || !args->is_array()) {
    throw BridgeError(kBadCallText);
  }
  const auto found = Operations().find(std::string_view(method->as_string()));
  if (found == Operations().end()) throw BridgeError(kUnknownCallText);
  // Nothing but the arguments can hold an object in a call that got this far.
  if (noted.InnerRepeats()) throw BridgeError(kBadArgumentsText);
  CheckArguments(args->as_array(), found->second.args);
  return Call{id, found->second.method, std::move(args->as_array())};
}

std::string EncodeResult(const json::value& id, json::value result) {
  json::object reply;
  reply["id"] = id;
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return json::serialize(reply);
}

std::string EncodeError(const json::value& id, std::string_view kind, std::string_view message) {
  json::object reply;
  reply["id"] = id;
  reply["ok"] = false;
  reply["error"] = json::object{{"kind", kind}, {"message", message}};
  return json::serialize(reply);
}

std::string EncodeEvent(std::string_view event, json::value payload) {
  json::object message;
  message["event"] = event;
  message[event] = std::move(payload);
  return json::serialize(message);
}

std::pair<std::string, std::string> DescribeFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Core::TimeoutError& e) {
    return {"TimedOut", e.what()};
  } catch (const Core::Error& e) {
    return {KindName(e.Kind()), e.what()};
  } catch (const BridgeError& e) {
    return {std::string(kBridgeKind), e.what()};
  } catch (const boost::system::system_error& e) {
    return {"Io", e.code().message()};
  } catch (...) {
    return {std::string(kBridgeKind), std::string(kInternalText)};
  }
}

}  // namespace Velarn::App::Bridge
