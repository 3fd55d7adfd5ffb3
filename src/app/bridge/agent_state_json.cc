/*
 * Turns one agent snapshot, plus the transfer if there is one, into a new JSON object. Plain
 * members are assigned directly, optional texts pass through Text, and wire records through
 * RecordJson. No state is kept between calls, so the caller must supply the sequence number.
 */
#include "app/bridge/agent_state_json.h"

#include <boost/json/parse.hpp>

#include "core/transfer/file_transfer.h"
#include "core/wire/message_json.h"

namespace Velarn::App::Bridge {

namespace json = boost::json;

namespace {

// An absent text becomes JSON null while an empty one stays "", so the page can tell them apart.
json::value Text(const Core::OptionalText& text) { return text ? json::value(*text) : json::value(nullptr); }

// The records in the wire's own JSON form, which the page reads with the same schema.
template <typename Record>
json::value RecordJson(const Record& record) {
  // Written to text and parsed back so that the record nests as a JSON value; storing the text
  // itself would give the page a quoted string.
  return json::parse(Core::MessageJsonContext::Default().Write(record));
}

}  // namespace

json::object AgentStateJson(const Core::AgentSnapshot& snapshot, const Core::FileTransfer* files,
                            std::uint64_t sequence) {
  json::object state;
  state["sequence"] = sequence;
  state["canHost"] = snapshot.CanHost;
  state["canControl"] = snapshot.CanControl;
  state["description"] = snapshot.Description;
  state["connectionEnabled"] = snapshot.ConnectionEnabled;
  state["connected"] = snapshot.Connected;
  state["status"] = snapshot.Status;
  state["error"] = Text(snapshot.Error);
  state["deviceId"] = Text(snapshot.DeviceId);
  state["secret"] = Text(snapshot.Secret);
  state["requester"] = Text(snapshot.Requester);
  state["requestId"] = Text(snapshot.RequestId);
  state["requestedControl"] = snapshot.RequestedControl;
  state["passwordStatus"] = snapshot.PasswordStatus;
  state["fixedPassword"] = snapshot.FixedPassword;
  state["sharing"] = snapshot.Sharing;
  state["details"] = RecordJson(snapshot.Details);
  if (files == nullptr) {
    // Without a transfer the member is still present, as null.
    state["files"] = nullptr;
  } else {
    json::object transfer;
    transfer["status"] = files->Status();
    transfer["busy"] = files->Busy();
    transfer["transferred"] = files->Transferred();
    transfer["total"] = files->Total();
    // Asked once, so the test and the dereference use the same result.
    const auto pending = files->Pending();
    transfer["pending"] = pending ? RecordJson(*pending) : json::value(nullptr);
    transfer["completedPath"] = Text(files->CompletedPath());
    state["files"] = std::move(transfer);
  }
  return state;
}

}  // namespace Velarn::App::Bridge
