// Feeds one message of the page to the bridge's reading, operation lookup and argument check, the
// steps every call passes before a handler runs (no handler runs here, and nothing reaches the
// core). The harness reads each message on its own as well, from its own copy of the operations and
// their arguments, and holds the bridge to it: a message that is a call (JSON within the size
// limit, an object of exactly an integer id, a known method and exactly that method's arguments, no
// member of any object named twice) is accepted as that call, and its reply names its id; every
// other message is refused with the bridge's own error, whose reply names the call's id or none. An
// accepted call padded to the size limit is still accepted, one byte more is refused. A crash, a
// sanitizer report, another exception or a disagreement is a finding.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/bridge/bridge_protocol.h"

namespace {

namespace json = boost::json;
namespace B = Velarn::App::Bridge;
using B::Method;

constexpr std::size_t kLimit = 64 * 1024;
static_assert(kLimit == B::kMaxMessageBytes, "the page's size limit changed: change it here too");
// 2^53 - 1, the largest id JavaScript holds exactly.
constexpr std::int64_t kLargestId = 9007199254740991;

enum class Kind { kText, kNullableText, kBool, kCredentials, kOffer };

struct Argument {
  Kind kind;
  std::size_t max_bytes = 0;
};

struct Operation {
  std::string_view name;
  Method method;
  std::vector<Argument> args;
};

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> operations{
      {"init", Method::kInit, {}},
      {"ready", Method::kReady, {}},
      {"relayUri", Method::kRelayUri, {{Kind::kText, 2048}}},
      {"connect", Method::kConnect, {{Kind::kText, 2048}, {Kind::kText, 1024}}},
      {"disconnect", Method::kDisconnect, {}},
      {"decide", Method::kDecide, {{Kind::kBool}, {Kind::kText, 256}, {Kind::kBool}}},
      {"end", Method::kEnd, {}},
      {"setPassword", Method::kSetPassword, {{Kind::kText, 1024}}},
      {"webDeviceLink", Method::kWebDeviceLink, {{Kind::kText, 2048}}},
      {"cancelFile", Method::kCancelFile, {}},
      {"signIn", Method::kSignIn, {{Kind::kText, 2048}, {Kind::kText, 1024}, {Kind::kText, 1024}}},
      {"signOut", Method::kSignOut, {{Kind::kText, 2048}, {Kind::kText, 8192}}},
      {"loadSavedLogin", Method::kLoadSavedLogin, {{Kind::kText, 2048}}},
      {"saveLogin", Method::kSaveLogin, {{Kind::kText, 2048}, {Kind::kCredentials}}},
      {"sendHostFile", Method::kSendHostFile, {}},
      {"receiveHostFile", Method::kReceiveHostFile, {{Kind::kOffer}}},
      {"openReceivedFile", Method::kOpenReceivedFile, {{Kind::kNullableText, 4096}}},
      {"openDevicePanel", Method::kOpenDevicePanel, {{Kind::kText, 8192}}},
  };
  return operations;
}

constexpr std::array<std::string_view, 5> kRefusals{
    B::kNotJsonText, B::kTooLargeText, B::kBadCallText, B::kUnknownCallText, B::kBadArgumentsText};

void Check(bool holds) {
  if (!holds) std::abort();
}

// Values compared by their written form: a number read as NaN (Boost reads 0e400 so) is unequal to
// itself, yet both readings of the same text hold it.
bool Same(const json::array& a, const json::array& b) {
  return json::serialize(a) == json::serialize(b);
}

// Counts the members as the text names them, each repeated one again.
struct MemberCounter {
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  std::size_t members = 0;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) {
    ++members;
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

std::size_t MembersNamed(std::string_view text) {
  json::basic_parser<MemberCounter> counter{json::parse_options{}};
  json::error_code error;
  counter.write_some(false, text.data(), text.size(), error);
  Check(!error);
  return counter.handler().members;
}

// The members of every object of a parsed value, where a repeated member counts once.
std::size_t MembersKept(const json::value& value) {
  std::size_t members = 0;
  if (value.is_object()) {
    members += value.as_object().size();
    for (const auto& member : value.as_object()) members += MembersKept(member.value());
  } else if (value.is_array()) {
    for (const auto& element : value.as_array()) members += MembersKept(element);
  }
  return members;
}

bool TextWithin(const json::value& value, std::size_t max_bytes) {
  return value.is_string() && value.as_string().size() <= max_bytes;
}

bool Fits(const json::value& value, const Argument& argument) {
  switch (argument.kind) {
    case Kind::kText:
      return TextWithin(value, argument.max_bytes);
    case Kind::kNullableText:
      return value.is_null() || TextWithin(value, argument.max_bytes);
    case Kind::kBool:
      return value.is_bool();
    case Kind::kCredentials: {
      if (value.is_null()) return true;
      if (!value.is_object() || value.as_object().size() != 2) return false;
      const auto* user = value.as_object().if_contains("username");
      const auto* password = value.as_object().if_contains("password");
      return user != nullptr && password != nullptr && TextWithin(*user, 1024) &&
             TextWithin(*password, 1024);
    }
    case Kind::kOffer:
      return value.is_object();
  }
  return false;
}

struct Expected {
  std::int64_t id;
  Method method;
  json::array args;
};

// The harness's own reading: the call that `text` is, or nothing for a message the bridge must
// refuse. `message` receives the parsed message when the text is JSON.
std::optional<Expected> Expect(std::string_view text, json::value& message) {
  if (text.size() > kLimit) return std::nullopt;
  json::error_code error;
  message = json::parse(text, error);
  if (error) return std::nullopt;
  if (MembersNamed(text) != MembersKept(message)) return std::nullopt;
  if (!message.is_object() || message.as_object().size() != 3) return std::nullopt;
  const auto& object = message.as_object();
  const auto* id = object.if_contains("id");
  const auto* method = object.if_contains("method");
  const auto* args = object.if_contains("args");
  if (id == nullptr || !id->is_int64() || id->as_int64() < 0 || id->as_int64() > kLargestId) {
    return std::nullopt;
  }
  if (method == nullptr || !method->is_string() || args == nullptr || !args->is_array())
    return std::nullopt;
  const auto& operations = Operations();
  const auto found =
      std::find_if(operations.begin(), operations.end(), [&](const Operation& operation) {
        return operation.name == std::string_view(method->as_string());
      });
  if (found == operations.end() || args->as_array().size() != found->args.size())
    return std::nullopt;
  for (std::size_t i = 0; i < found->args.size(); ++i) {
    if (!Fits(args->as_array()[i], found->args[i])) return std::nullopt;
  }
  return Expected{id->as_int64(), found->method, args->as_array()};
}

// A refusal names the call's id when the bridge knew it, or none.
void CheckRefusal(const json::value& id, std::string_view text, const json::value& message) {
  Check(std::find(kRefusals.begin(), kRefusals.end(), text) != kRefusals.end());
  if (!id.is_null()) {
    Check(id.is_int64() && id.as_int64() >= 0 && id.as_int64() <= kLargestId);
    Check(message.is_object() && message.as_object().if_contains("id") != nullptr &&
          message.as_object().at("id") == id);
  }
  const auto reply = json::parse(B::EncodeError(id, B::kBridgeKind, text));
  Check(reply.as_object().at("id") == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::value message;
  const auto expected = Expect(text, message);

  json::value id;
  std::optional<B::Call> call;
  try {
    call = B::ReadCall(text, id);
  } catch (const B::BridgeError& refused) {
    Check(!expected.has_value());
    CheckRefusal(id, refused.what(), message);
    return 0;
  }
  Check(expected.has_value());
  Check(call->id == json::value(expected->id) && id == call->id);
  Check(call->method == expected->method);
  Check(Same(call->args, expected->args));
  const auto reply = json::parse(B::EncodeResult(call->id, nullptr));
  Check(reply.as_object().at("id") == call->id);

  // Spaces after the call: up to the limit it is the same call, one byte more is refused.
  std::string padded(text);
  padded.resize(kLimit, ' ');
  json::value padded_id;
  const auto same = B::ReadCall(padded, padded_id);
  Check(same.id == call->id && same.method == call->method && Same(same.args, call->args));
  padded.push_back(' ');
  try {
    B::ReadCall(padded, padded_id);
    Check(false);
  } catch (const B::BridgeError& refused) {
    Check(std::string_view(refused.what()) == B::kTooLargeText && padded_id.is_null());
  }
  return 0;
}
