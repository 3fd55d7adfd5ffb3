// The host's connection loop: one attempt per pass (connect, settle the device state file, take the
// relay lock, register, receive until the connection ends), then clear the session and wait with
// back-off.
#include <cstdio>

#include "core/base/errors.h"
#include "core/endpoints/desktop_release.h"
#include "core/host/agent_client.h"
#include "core/host/agent_texts.h"
#include "core/transfer/file_transfer.h"
#include "core/wire/connection_failure.h"
#include "core/wire/connection_texts.h"
#include "core/wire/protocol.h"

namespace Velarn::Core {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// The delay in seconds as the retry line shows it: whole seconds as plain digits, shorter delays
// (shrunk timings) with their fraction.
std::string Seconds(milliseconds delay) {
  const auto ms = delay.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  std::string result(text);
  while (result.back() == '0') result.pop_back();
  return result;
}

// Errors that an attempt records in Error before it retries.
bool RetriedKind(ErrorKind kind) {
  return kind == ErrorKind::kWebSocket || kind == ErrorKind::kIo || kind == ErrorKind::kCancelled ||
         kind == ErrorKind::kJson;
}

// The send function of a connection's file transfer: the peer of that connection, while it exists.
Task<void> SendThrough(std::weak_ptr<Peer> weak_peer, Message message, CancellationToken token) {
  auto peer = weak_peer.lock();
  if (!peer) throw WebSocketError(std::string(ConnectionTexts::kNotOpen), true);
  co_await peer->Send(message, token);
}

}  // namespace

Task<void> AgentClient::KeepConnected(std::string address, std::string name,
                                      std::shared_ptr<OneShot<bool>> waiter,
                                      CancellationToken token) {
  milliseconds delay{0};
  try {
    while (!token.IsCancellationRequested()) {
      if (delay.count() > 0) {
        try {
          co_await Delay(delay, token);
        } catch (const OperationCanceledError&) {
          break;
        }
      }
      bool stop = false;
      std::exception_ptr unexpected;
      try {
        co_await Attempt(address, name, *waiter, token, delay);
      } catch (const Core::Error& e) {
        if (e.Kind() == ErrorKind::kCancelled && token.IsCancellationRequested()) {
          stop = true;
        } else if (RetriedKind(e.Kind())) {
          error_ = e.what();
        } else {
          unexpected = std::current_exception();
        }
      } catch (...) {
        unexpected = std::current_exception();
      }
      co_await ClearSession();
      waiter->TrySetValue(true);
      if (unexpected) std::rethrow_exception(unexpected);
      if (stop || token.IsCancellationRequested()) break;
      delay = std::min(timings_.backoff_max, std::max(timings_.backoff_first, 2 * delay));
      status_ = std::string(AgentTexts::kRetryPrefix) + Seconds(delay) +
                std::string(AgentTexts::kRetrySuffix);
      Notify();
    }
  } catch (...) {
    // An unexpected failure ends the loop for good; it must not leave the host silently offline
    // with a stale status line, so it is shown and the loop no longer counts as enabled.
    waiter->TrySetValue(true);
    std::string message = "unknown error";
    try {
      throw;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    error_ = message;
    status_ = std::string(AgentTexts::kLoopStoppedPrefix) + message;
    if (connection_source_ && connection_source_->Token() == token) connection_source_->Cancel();
    Notify();
    throw;
  }
  waiter->TrySetValue(true);
}

Task<void> AgentClient::Attempt(const std::string& address, const std::string& name,
                                OneShot<bool>& waiter, const CancellationToken& token,
                                milliseconds& delay) {
  status_ = AgentTexts::kConnecting;
  Notify();
  auto limit = CancellationSource::CreateLinked({token});
  limit.CancelAfter(co_await asio::this_coro::executor, timings_.connect_limit);

  auto options = socket_options_;
  options.keep_alive_interval = timings_.keep_alive_interval;
  options.keep_alive_timeout = timings_.keep_alive_timeout;
  auto socket = co_await ConnectWebSocket(address, options, limit.Token());
  peer_ = std::make_shared<Peer>(socket, timings_.send_limit);

  // The transfer sends through this attempt's peer only, never a later one.
  std::weak_ptr<Peer> weak_peer = peer_;
  files_ = std::make_shared<FileTransfer>([weak_peer, token](Message message) {
    return SendThrough(weak_peer, std::move(message), token);
  });
  files_changed_ = files_->Changed.Subscribe([this] { Notify(); });

  const auto directory =
      state_directory_override_ ? *state_directory_override_ : DeviceStateDirectory();
  // The machine directory is kept by an administrator: root may own what it holds.
  const bool machine_directory = !state_directory_override_ && directory == MachineDeviceDirectory();
  const bool machine_mode = !background_ && machine_directory;
  if (!machine_mode) DeviceState::PrepareDirectory(directory);
  state_path_ = DeviceState::StatePath(directory, address);
  if (machine_mode) {
    // When the attempt's time limit passes, the time-out says what it waited for.
    while (!DeviceState::FileExists(*state_path_)) {
      auto step = Delay(timings_.poll_step, limit.Token());
      co_await TimeoutSays(AgentTexts::kMachineStateMissing, std::move(step));
    }
  } else {
    while (!relay_lock_) {
      token.ThrowIfCancellationRequested();
      relay_lock_ = DeviceState::RelayLock::TryTake(*state_path_);
      if (relay_lock_) break;
      auto step = Delay(timings_.poll_step, limit.Token());
      co_await TimeoutSays(AgentTexts::kRelayLockHeld, std::move(step));
    }
  }
  auto stored_token = DeviceState::ReadText(*state_path_, machine_directory);
  OptionalText previous_token;
  if (background_)
    previous_token = DeviceState::ReadText(
        *state_path_ + std::string(AgentTexts::kPreviousTokenSuffix), machine_directory);
  details_ = ReadDeviceDetails();

  Message registration{.Kind = std::string(Shared::kKindRegister),
                       .Name = name,
                       .Platform = DevicePlatform(),
                       .Control = CanControl(),
                       .Text = std::string(DesktopRelease::Version()),
                       .Token = stored_token,
                       .Details = std::make_shared<const DeviceDetails>(details_),
                       .PreviousToken = previous_token};
  if (background_) registration.Action = std::string(AgentTexts::kBackgroundAction);
  auto peer = peer_;
  co_await peer->Send(registration, token);
  status_ = AgentTexts::kRegistering;
  Notify();
  waiter.TrySetValue(true);
  delay = timings_.backoff_first;
  co_await Receive(token);
}

}  // namespace Velarn::Core
