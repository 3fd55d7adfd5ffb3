/*
 * Joins one relay session, follows it to its end and publishes its state. Connect opens the
 * socket, sends the join message and spawns ReceiveLoop, which hands frames to Frame, transfer
 * messages to FileTransfer and the rest to Apply. Input and the file transfer send through the
 * same Peer. State changes go through Update under the mutex, and events are raised after the lock
 * is released. DisposeAsync must finish before the client is destroyed, because the loop and a
 * pending Connect use its members.
 */
#include "core/viewer/viewer_client.h"

#include <boost/asio/co_spawn.hpp>

#include "core/base/text.h"
#include "core/host/relay_address.h"
#include "core/wire/protocol.h"
#include "core/wire/shared_constants.h"

namespace Velarn::Core {

namespace {

constexpr auto kMaxNameUnits = static_cast<std::size_t>(Shared::kMaxDisplayNameLength);

// Both bounds are inclusive and count UTF-16 units, so a character beyond U+FFFF counts as two.
// Absent text fails even if low is 0.
bool InRange(const OptionalText& text, std::size_t low, std::size_t high) {
  if (!text) return false;
  const auto units = Utf16Length(*text);
  return units >= low && units <= high;
}

bool ValidJoin(const Message& join) {
  return join.Kind == Shared::kKindJoin && join.Id && ValidDeviceNumber(*join.Id) &&
         InRange(join.Secret, static_cast<std::size_t>(Shared::kMinPasswordLength),
                 static_cast<std::size_t>(Shared::kMaxPasswordLength)) &&
         join.Name && !IsBlank(*join.Name) && Utf16Length(*join.Name) <= kMaxNameUnits && join.Token &&
         !join.Token->empty();
}

// Sends a copy, so the caller's message need not outlive the returned operation.
Task<void> SendOn(std::shared_ptr<Peer> peer, Message message, CancellationToken token) {
  co_await peer->Send(message, token);
}

}  // namespace

ViewerClient::ViewerClient(const Timings& timings, WebSocketOptions options, std::filesystem::path staging_directory)
    : timings_(timings), options_(std::move(options)) {
  files_ = std::make_unique<FileTransfer>([this](Message m) { return SendFileMessage(std::move(m)); },
                                          std::move(staging_directory));
  // Transfer changes are passed on, so the owner can listen to this client's Changed alone.
  files_changed_ = files_->Changed.Subscribe([this] { Changed.Raise(); });
}

ViewerClient::~ViewerClient() {
  // The owner ends the session with DisposeAsync first; this only makes sure nothing stays connected.
  lifetime_.Cancel();
  if (peer_) peer_->Dispose();
}

ViewerState ViewerClient::Snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Task<void> ViewerClient::SendFileMessage(Message message) {
  // Checked before any asynchronous work: FileTransfer awaits this at once.
  if (!Active() || !peer_) throw InvalidOperationError(std::string(ViewerTexts::kNoActiveSession));
  // The lifetime token lets DisposeAsync cancel a send that is still pending.
  return SendOn(peer_, std::move(message), lifetime_.Token());
}

Task<void> ViewerClient::Input(const Message& input) {
  // The flags come from one snapshot, so they belong to the same moment. This is not a coroutine,
  // so a refusal throws at the call and not when the task is awaited.
  const auto state = Snapshot();
  if (!state.active || !state.control || !state.received_frame || !peer_ || !Protocol::ValidInput(input)) {
    throw InvalidOperationError(std::string(ViewerTexts::kInputNotAllowed));
  }
  return SendOn(peer_, input, lifetime_.Token());
}

Task<void> ViewerClient::Connect(std::string relay, Message join) {
  // Held until this coroutine ends. DisposeAsync waits for it, which keeps the members alive while
  // Connect is suspended.
  const auto in_flight = operations_.Enter();
  // A bad address is reported as such before anything else, even on a used client.
  const auto address = RelayUri(relay);
  if (used_ || lifetime_.IsCancellationRequested()) {
    throw InvalidOperationError(std::string(ViewerTexts::kInUse));
  }
  if (!ValidJoin(join)) throw InvalidArgumentError(std::string(ViewerTexts::kBadJoin));
  control_wish_ = join.Control;
  // Set before the first suspension, so a second Connect started meanwhile is refused. A bad
  // address or join throws earlier and leaves the client usable, but a failed connection uses it
  // up.
  used_ = true;

  auto options = options_;
  options.keep_alive_interval = timings_.keep_alive_interval;
  options.keep_alive_timeout = timings_.keep_alive_timeout;
  auto limited = CancellationSource::CreateLinked({lifetime_.Token()});
  // The limit covers the handshake and the join message only. Waiting for the host afterwards is
  // bounded by the lifetime token alone.
  limited.CancelAfter(co_await boost::asio::this_coro::executor, timings_.connect_limit);
  const auto token = limited.Token();
  std::exception_ptr failure;
  try {
    auto socket = co_await ConnectWebSocket(address, options, token);
    peer_ = std::make_shared<Peer>(socket, timings_.send_limit);
    co_await peer_->Send(join, token);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The kept peer has no open socket: the owner can only dispose the client.
    if (peer_) peer_->Dispose();
    std::rethrow_exception(failure);
  }
  // Connected means that the join was sent. The session becomes active only when Apply sees the
  // started message.
  Update([](ViewerState& s) {
    s.status = ViewerTexts::kWaiting;
    s.connected = true;
  });
  // From here on the loop resets the file transfer, and DisposeAsync waits for the loop instead of
  // doing that itself. The completion handler stores the loop's outcome in loop_ended_, where
  // DisposeAsync picks up an error.
  loop_started_ = true;
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, ReceiveLoop(),
                        [this](std::exception_ptr error) {
                          if (error) {
                            loop_ended_.TrySetException(error);
                          } else {
                            loop_ended_.TrySetValue(true);
                          }
                        });
  Changed.Raise();
}

bool ViewerClient::Apply(const Message& message) {
  const auto& kind = message.Kind;
  if (kind == Shared::kKindStarted) {
    // Control needs both the wish in the join and the grant in the started message. Asked for but
    // not granted, the session is only viewed.
    const bool control = control_wish_ && message.Control;
    Update([&](ViewerState& s) {
      s.active = true;
      s.control = control;
      s.details = message.Details;
      s.status = control ? ViewerTexts::kControlling : ViewerTexts::kViewing;
    });
  } else if (kind == Shared::kKindStatus) {
    Update([&](ViewerState& s) { s.status = message.Text.value_or(std::string(ViewerTexts::kDefaultStatus)); });
  } else if (kind == Shared::kKindError || kind == Shared::kKindEnded) {
    // Only the status is set here. ReceiveLoop clears the flags once this returns true.
    Update([&](ViewerState& s) { s.status = message.Text.value_or(std::string(ViewerTexts::kDefaultEnd)); });
    return true;
  }
  return false;
}

Task<void> ViewerClient::ReceiveLoop() {
  const auto token = lifetime_.Token();
  std::exception_ptr failure;
  try {
    bool ended = false;
    while (!token.IsCancellationRequested()) {
      auto received = co_await Protocol::Receive(peer_->Socket(), token);
      if (received.frame) {
        // Frames that arrive before the session is active are dropped.
        if (Active()) {
          // Set before the event is raised, so a handler of the first frame can already call
          // Input.
          Update([](ViewerState& s) { s.received_frame = true; });
          Frame.Raise(*this, std::span<const std::uint8_t>(*received.frame));
        }
        continue;
      }
      if (!received.message) {
        Update([](ViewerState& s) { s.status = ViewerTexts::kClosed; });
        ended = true;
        break;
      }
      const auto& message = *received.message;
      if (message.Kind && message.Kind->starts_with(Shared::kTransferPrefix) && Active()) {
        // Awaited before the next receive, so transfer messages are handled one at a time and in
        // order.
        co_await files_->Handle(message);
        continue;
      }
      if (Apply(message)) {
        ended = true;
        break;
      }
      Changed.Raise();
    }
    // Reached without an end only when the loop condition saw the cancellation.
    if (!ended) Update([](ViewerState& s) { s.status = ViewerTexts::kClosed; });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && token.IsCancellationRequested()) {
    // Our own cancellation (DisposeAsync), however the aborted socket reported it: the status stays.
    failure = nullptr;
  } else if (failure) {
    // The session's own failures become the status; anything else ends the loop's task.
    std::string reason;
    // Rethrowing sorts the failure by type. One that matches no type here, or has an empty text,
    // leaves reason empty and is rethrown after the cleanup below.
    try {
      std::rethrow_exception(failure);
    } catch (const WebSocketError& e) {
      reason = e.what();
    } catch (const InvalidDataError& e) {
      reason = e.what();
    } catch (const JsonError& e) {
      reason = e.what();
    } catch (const TimeoutError& e) {
      reason = e.what();
    } catch (...) {
    }
    if (!reason.empty()) {
      failure = nullptr;
      Update([&](ViewerState& s) { s.status = std::string(ViewerTexts::kErrorPrefix) + reason; });
    }
  }

  // The status is left alone, so the reason for the end stays visible after the flags are cleared.
  Update([](ViewerState& s) {
    s.received_frame = false;
    s.control = false;
    s.active = false;
    s.connected = false;
  });
  peer_->Dispose();
  std::exception_ptr reset_failure;
  try {
    co_await files_->Reset();
  } catch (...) {
    reset_failure = std::current_exception();
  }
  // Raised even when the reset reported a staging file it could not delete: the owner must learn that the
  // session ended.
  Changed.Raise();
  // Only one error can leave the loop, and the session's own takes precedence over a failed reset.
  if (failure) std::rethrow_exception(failure);
  if (reset_failure) std::rethrow_exception(reset_failure);
}

Task<void> ViewerClient::DisposeAsync() {
  // Cancelled before the peer is disposed: when the aborted socket makes the receive fail, the
  // loop must already see the cancellation, or it would report a connection error.
  lifetime_.Cancel();
  if (peer_) peer_->Dispose();
  // A Connect still in its handshake resumes only once the cancellation reaches it: the owner may drop this
  // client only after that.
  co_await operations_.Idle();
  if (loop_started_) {
    // Waits without a token because lifetime_ is already cancelled.
    co_await loop_ended_.Wait(CancellationToken::None());
  } else {
    // With no loop running, nothing else would reset the transfer.
    co_await files_->Reset();
  }
  Update([](ViewerState& s) { s.connected = false; });
}

}  // namespace Velarn::Core
