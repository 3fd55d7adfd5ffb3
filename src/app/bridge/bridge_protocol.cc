#include "app/bridge/bridge_protocol.h"

#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/errors.h"

namespace Velarn::App::Bridge {

namespace json = boost::json;

namespace {

// Ids are the page's counters: whole numbers that JavaScript holds exactly.
constexpr std::int64_t kMaxId = (std::int64_t{1} << 53) - 1;
// A user name or password of a remembered sign-in; the core's own limits are far lower.
constexpr std::size_t kMaxCredentialBytes = 1024;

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

Call ParseCall(std::string_view text, json::value& id) {
  id = nullptr;
  if (text.size() > kMaxMessageBytes) throw BridgeError(kTooLargeText);
  boost::system::error_code error;
  json::value message = json::parse(text, error);
  if (error) throw BridgeError(kNotJsonText);
  if (!message.is_object()) throw BridgeError(kBadCallText);
  auto& object = message.as_object();
  const auto* raw_id = object.if_contains("id");
  if (raw_id == nullptr || !raw_id->is_int64() || raw_id->as_int64() < 0 || raw_id->as_int64() > kMaxId) {
    if (raw_id != nullptr && raw_id->is_uint64() && raw_id->as_uint64() <= static_cast<std::uint64_t>(kMaxId)) {
      id = static_cast<std::int64_t>(raw_id->as_uint64());
    } else {
      throw BridgeError(kBadCallText);
    }
  } else {
    id = raw_id->as_int64();
  }
  const auto* method = object.if_contains("method");
  const auto* args = object.if_contains("args");
  if (object.size() != 3 || method == nullptr || !method->is_string() || method->as_string().size() > 64 ||
      args == nullptr || !args->is_array()) {
    throw BridgeError(kBadCallText);
  }
  return Call{id, std::string(method->as_string()), std::move(object["args"].as_array())};
}

void CheckArguments(const json::array& args, const std::vector<ArgRule>& rules) {
  if (args.size() != rules.size()) throw BridgeError(kBadArgumentsText);
  std::size_t index = 0;
  for (const auto& rule : rules) {
    if (!Fits(args[index++], rule)) throw BridgeError(kBadArgumentsText);
  }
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
