// The host side of a support session: the receive loop and its dispatch by kind, the owner's
// session controls, and the frame loop that streams the screen to an accepted viewer.
#include <boost/url/parse.hpp>

#include "core/base/errors.h"
#include "core/base/ids.h"
#include "core/base/text.h"
#include "core/endpoints/release_trust.h"
#include "core/host/agent_client.h"
#include "core/host/agent_texts.h"
#include "core/transfer/file_transfer.h"
#include "core/wire/connection_failure.h"
#include "core/wire/connection_texts.h"
#include "core/wire/protocol.h"

namespace Velarn::Core {

namespace asio = boost::asio;

namespace {

bool StartsWith(const OptionalText& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}
bool Is(const OptionalText& kind, std::string_view expected) { return kind && *kind == expected; }

std::string MessageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::string AgentClient::SharingText() const {
  return std::string(control_ ? AgentTexts::kSharingWithControl : AgentTexts::kSharing);
}

Task<void> AgentClient::Send(const Message& message) {
  auto peer = peer_;
  if (!peer) throw WebSocketError(std::string(ConnectionTexts::kNotOpen), true);
  co_await peer->Send(message, CancellationToken::None());
}

Task<void> AgentClient::Receive(CancellationToken token) {
  auto deadline = CancellationSource::CreateLinked({token});
  deadline.CancelAfter(co_await asio::this_coro::executor, timings_.registration_deadline);
  bool registered = false;
  std::exception_ptr failure;
  try {
    auto peer = peer_;
    while (!token.IsCancellationRequested()) {
      // Until the registration is confirmed every read counts against the deadline.
      auto read_token = deadline.Token();
      if (registered) read_token = token;
      auto received = co_await Protocol::Receive(peer->Socket(), read_token);
      if (!received.message) break;
      const auto& message = *received.message;
      if (StartsWith(message.Kind, Shared::kTransferPrefix) && accepted_ && sharing_) {
        if (auto files = files_) co_await files->Handle(message);
        continue;
      }
      co_await Dispatch(message, registered, token);
      Notify();
    }
  } catch (const OperationCanceledError&) {
    if (!token.IsCancellationRequested()) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) status_ = std::string(AgentTexts::kReceiveFailedPrefix) + MessageOf(failure);
}

Task<void> AgentClient::Dispatch(const Message& message, bool& registered,
                                 const CancellationToken& token) {
  const auto& kind = message.Kind;
  if (Is(kind, Shared::kKindRegistered)) {
    // A confirmation without a device number leaves this device unreachable while it would read as ready: it
    // is a failed registration, which ends this connection, and the connection loop tries again after its
    // back-off. Nothing of the reply is taken over, its token included.
    if (!message.Id || !ValidDeviceNumber(*message.Id)) {
      error_ = std::string(AgentTexts::kBadRegistration);
      throw InvalidDataError(std::string(AgentTexts::kBadRegistration));
    }
    registered = true;
    error_.reset();
    if (message.Details) details_ = *message.Details;
    fixed_password_ = message.FixedPassword;
    device_id_ = message.Id;
    secret_ = message.Secret;
    status_ = AgentTexts::kRegistered;
    if (DeviceState::UsableToken(message.Token) && state_path_ && relay_lock_)
      DeviceState::WriteToken(*state_path_, *message.Token);
    ReleaseRelayLock();
  } else if (Is(kind, Shared::kKindRequest)) {
    pending_request_id_ = message.Id;
    requester_ = message.Name;
    requested_control_ = message.Control;
    status_ = AgentTexts::kRequest;
  } else if (Is(kind, Shared::kKindStarted)) {
    if (!accepted_) co_return;
    sharing_ = true;
    status_ = SharingText();
    // A repeated start replaces the frame loop; the earlier one ends before the next captures, so
    // two captures never overlap.
    if (streaming_source_) streaming_source_->Cancel();
    if (frame_task_) co_await Join(*frame_task_);
    streaming_source_ =
        std::make_unique<CancellationSource>(CancellationSource::CreateLinked({token}));
    auto executor = co_await asio::this_coro::executor;
    frame_task_ = Start(executor, Stream(streaming_source_->Token()));
  } else if (Is(kind, Shared::kKindInput)) {
    if (!accepted_ || !sharing_ || !control_ || !Protocol::ValidInput(message) ||
        !streaming_source_)
      co_return;
    const auto streaming = streaming_source_->Token();
    try {
      co_await platform_.Input(message, streaming);
    } catch (const OperationCanceledError&) {
      if (!streaming.IsCancellationRequested()) throw;
    }
  } else if (Is(kind, Shared::kKindEnded)) {
    co_await StopSession();
    requester_.reset();
    status_ = AgentTexts::kSessionEnded;
  } else if (Is(kind, Shared::kKindError)) {
    // An error without text still fails a pending link with a readable message.
    const auto text = message.Text.value_or(std::string(AgentTexts::kRelayError));
    // While a link request waits, the error is its answer, which its caller shows: the host's state
    // and password lines keep telling their own state.
    if (link_reply_) {
      FailLink(std::make_exception_ptr(InvalidOperationError(text)));
      co_return;
    }
    password_status_ = message.Text.value_or(std::string(AgentTexts::kPasswordError));
    status_ = text;
  } else if (Is(kind, Shared::kKindPasswordState)) {
    fixed_password_ = message.FixedPassword;
    password_status_ =
        message.FixedPassword ? AgentTexts::kPasswordSet : AgentTexts::kPasswordCleared;
  } else if (Is(kind, Shared::kKindLink)) {
    if (message.Id != link_request_id_ || !link_reply_) co_return;
    if (message.Text && IsHex(*message.Text, 64)) {
      link_reply_->TrySetValue(*message.Text);
    } else {
      FailLink(std::make_exception_ptr(InvalidDataError(std::string(AgentTexts::kBadLinkToken))));
    }
  } else if (Is(kind, Shared::kKindUpdate)) {
    if (background_ && message.Id && IsHex(*message.Id, 32) && message.Text &&
        ReleaseTrust::ValidVersion(*message.Text)) {
      UpdateRequested.Raise(message);
    }
  }
}

bool AgentClient::Waiting(const std::string& request_id, bool control) const {
  return requester_ && pending_request_id_.value_or(std::string()) == request_id &&
         requested_control_ == control;
}

Task<void> AgentClient::Decide(bool accept, std::string request_id, bool control) {
  const auto in_flight = operations_.Enter();
  if (!requester_ || !peer_) co_return;
  // Consent holds only for the request the owner saw. A request that replaced it (another viewer, or
  // the same one with another control wish) was never shown, so it is not answered here: the owner
  // answers it once it is shown.
  if (!Waiting(request_id, control))
    throw InvalidOperationError(std::string(AgentTexts::kRequestChanged));
  const auto id = pending_request_id_;
  // A second viewer's request while a session runs: accepting it would silently hand the running
  // session (and its control rights) to someone else, so it is refused; denying it leaves the
  // session alone.
  if (SessionRunning()) {
    if (accept) throw InvalidOperationError(std::string(AgentTexts::kSessionRunning));
    const Message deny{.Kind = std::string(Shared::kKindDeny), .Id = id};
    co_await Send(deny);
    if (Waiting(request_id, control)) requester_.reset();
    status_ = sharing_ ? SharingText() : std::string(AgentTexts::kDenied);
    Notify();
    co_return;
  }
  error_.reset();
  if (accept) {
    std::exception_ptr failure;
    try {
      auto token = connection_source_ ? connection_source_->Token() : CancellationToken::None();
      co_await platform_.Prepare(control, token);
    } catch (...) {
      failure = std::current_exception();
    }
    // While the platform prepared, the request may have been withdrawn (nothing to answer) or
    // replaced (the owner has not seen the new one yet).
    const bool replaced = requester_ && !Waiting(request_id, control);
    if (failure && !replaced && pending_request_id_ == id) {
      const Message deny{.Kind = std::string(Shared::kKindDeny), .Id = id};
      co_await Send(deny);
      requester_.reset();
      error_ = MessageOf(failure);
      status_ = *error_;
      Notify();
    }
    if (failure || !requester_ || replaced) {
      co_await platform_.Stop();
      if (replaced) throw InvalidOperationError(std::string(AgentTexts::kRequestChanged));
      co_return;
    }
  }
  accepted_ = accept;
  control_ = accept && control && CanControl();
  const Message answer{.Kind = std::string(accept ? Shared::kKindAccept : Shared::kKindDeny),
                       .Id = id};
  co_await Send(answer);
  // A request that arrived during the send is the next one to answer: it stays shown.
  if (Waiting(request_id, control)) requester_.reset();
  if (accept) {
    Notify();
    co_return;
  }
  status_ = AgentTexts::kDenied;
  co_await platform_.Stop();
  Notify();
}

Task<void> AgentClient::StopSession() {
  accepted_ = control_ = sharing_ = false;
  // Cancelled with the flags, before anything can wait: a frame send that fails from here on belongs to
  // this ending, not to the frame loop.
  if (streaming_source_) streaming_source_->Cancel();
  if (auto files = files_) co_await files->Reset();
  if (frame_task_) co_await Join(*frame_task_);
  co_await platform_.Stop();
}

Task<void> AgentClient::End() {
  const auto in_flight = operations_.Enter();
  co_await StopSession();
  if (Connected()) {
    const Message end{.Kind = std::string(Shared::kKindEnd)};
    co_await Send(end);
  }
  requester_.reset();
  status_ = AgentTexts::kHostEnded;
  Notify();
}

Task<void> AgentClient::SetPassword(std::string password) {
  const auto in_flight = operations_.Enter();
  if (!Connected() || sharing_ || requester_)
    throw InvalidOperationError(std::string(AgentTexts::kPasswordRefused));
  const auto length = Utf16Length(password);
  if (!password.empty() && (length < static_cast<std::size_t>(Shared::kMinPasswordLength) ||
                            length > static_cast<std::size_t>(Shared::kMaxPasswordLength))) {
    throw InvalidArgumentError(std::string(AgentTexts::kPasswordLength));
  }
  password_status_ = AgentTexts::kPasswordSaving;
  Notify();
  const Message message{.Kind = std::string(Shared::kKindPassword), .Secret = std::move(password)};
  co_await Send(message);
}

Task<std::string> AgentClient::WebDeviceLink(std::string relay) {
  const auto in_flight = operations_.Enter();
  const auto address = RelayUri(relay);
  // Only a registration that named a real device number counts, never the placeholder.
  if (!Connected() || !device_id_ || !ValidDeviceNumber(*device_id_)) {
    throw InvalidOperationError(std::string(AgentTexts::kNotRegistered));
  }
  // The link carries a token for this device's page: only the relay that issued it may see it.
  if (address != relay_address_) throw InvalidOperationError(std::string(AgentTexts::kOtherRelay));
  if (link_reply_) throw InvalidOperationError(std::string(AgentTexts::kLinkPending));
  auto reply = std::make_shared<OneShot<std::string>>();
  link_reply_ = reply;
  link_request_id_ = NewGuid();
  std::string token;
  std::exception_ptr failure;
  try {
    const Message request{.Kind = std::string(Shared::kKindLink), .Id = link_request_id_};
    co_await Send(request);
    auto limit = CancellationSource();
    limit.CancelAfter(co_await asio::this_coro::executor, timings_.link_reply_limit);
    // Its time limit passing is the relay not answering.
    auto answer = reply->Wait(limit.Token());
    token = co_await TimeoutSays(ConnectionTexts::kNoAnswer, std::move(answer));
  } catch (...) {
    failure = std::current_exception();
  }
  if (link_reply_ == reply) {
    link_reply_.reset();
    link_request_id_.reset();
  }
  if (failure) std::rethrow_exception(failure);

  const auto uri = boost::urls::parse_uri(relay);
  std::string link = std::string(uri->scheme()) + "://" + std::string(uri->encoded_host_and_port());
  for (auto& c : link) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  co_return link + std::string(AgentTexts::kDevicePagePath) + "?" +
      std::string(AgentTexts::kTokenQueryPrefix) + token;
}

Task<void> AgentClient::ReportUpdate(Message message) {
  const auto in_flight = operations_.Enter();
  if (!peer_) co_return;
  co_await Send(message);
}

Task<void> AgentClient::Stream(CancellationToken token) {
  auto peer = peer_;
  PeriodicTimer timer(co_await asio::this_coro::executor, timings_.frame_period);
  std::exception_ptr failure;
  try {
    for (;;) {
      auto frame = co_await platform_.Capture(token);
      if (frame && frame->size() > static_cast<std::size_t>(Shared::kMaxBinaryMessageBytes)) {
        throw InvalidDataError(std::string(AgentTexts::kFrameTooLarge));
      }
      if (frame && !frame->empty() && accepted_) {
        // Once begun, a frame is sent whole (within the send limit): cutting it off would abort the
        // socket and drop the whole relay connection just because the session ended.
        token.ThrowIfCancellationRequested();
        co_await peer->Send(*frame, WebSocketMessageType::kBinary, CancellationToken::None());
      }
      co_await timer.WaitForNextTick(token);
    }
  } catch (...) {
    // Once the token is cancelled, whoever cancelled it (End, ended, the clearing of the connection) takes
    // care of the rest: an error that follows, such as a frame send failing on the connection being cleared,
    // ends the loop quietly instead of hiding the real cause, resetting and stopping twice and writing to a
    // dead socket.
    if (!token.IsCancellationRequested()) failure = std::current_exception();
  }
  timer.Dispose();
  if (failure) co_await StreamFailed(failure, peer);
}

Task<void> AgentClient::StreamFailed(std::exception_ptr error, std::shared_ptr<Peer> peer) {
  accepted_ = control_ = sharing_ = false;
  if (auto files = files_) co_await files->Reset();
  error_ = MessageOf(error);
  status_ = *error_;
  if (streaming_source_) streaming_source_->Cancel();
  co_await platform_.Stop();
  bool dispose = false;
  try {
    const Message end{.Kind = std::string(Shared::kKindEnd)};
    co_await peer->Send(end, CancellationToken::None());
  } catch (const Core::Error& e) {
    if (e.Kind() != ErrorKind::kWebSocket && e.Kind() != ErrorKind::kCancelled) throw;
    dispose = true;
  }
  if (dispose) peer->Dispose();
  Notify();
}

}  // namespace Velarn::Core
