// The host session object: construction, the relay address, Connect and Disconnect, the two
// clean-ups and the snapshot that other threads read.
#include "core/host/agent_client.h"

#include <boost/asio/co_spawn.hpp>

#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/host/agent_texts.h"
#include "core/host/device_details.h"
#include "core/host/device_platform.h"
#include "core/host/relay_address.h"
#include "core/transfer/file_transfer.h"
#include "core/wire/protocol.h"
#include "velarn/host_build.h"

namespace Velarn::Core {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kNameLimit = 80;

std::mutex& RootMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& RootSetting() {
  static std::string root(kMachineStateRoot);
  return root;
}

}  // namespace

AgentClient::AgentClient(IRemotePlatform& platform, std::optional<std::string> state_directory,
                         const Timings& timings, WebSocketOptions socket_options)
    : platform_(platform),
      state_directory_override_(std::move(state_directory)),
      timings_(timings),
      socket_options_(std::move(socket_options)),
      details_{std::string(Shared::kNoValue), std::string(Shared::kNoValue),
               DeviceState::LoginName(), std::string(Shared::kNoValue)},
      status_(AgentTexts::kDisconnected),
      device_id_(std::string(Shared::kNotRegistered)),
      secret_(std::string(Shared::kNotRegistered)),
      password_status_(Shared::kNoValue) {
  {
    std::lock_guard lock(snapshot_mutex_);
    snapshot_.CanHost = platform_.CanHost();
    snapshot_.CanControl = platform_.CanControl();
    snapshot_.Description = platform_.Description();
    snapshot_.DevicePlatform = DevicePlatform();
  }
  CopyState();
}

AgentClient::~AgentClient() = default;

std::string AgentClient::RelayUri(std::string_view relay) { return Core::RelayUri(relay); }

std::string AgentClient::DevicePlatform() { return std::string(kDevicePlatform); }

bool AgentClient::ConnectionEnabled() const {
  return connection_source_ && !connection_source_->IsCancellationRequested();
}

bool AgentClient::Connected() const { return peer_ && peer_->Socket().IsOpen(); }

AgentSnapshot AgentClient::Snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

void AgentClient::Notify() {
  CopyState();
  Changed.Raise();
}

void AgentClient::CopyState() {
  std::lock_guard lock(snapshot_mutex_);
  snapshot_.Status = status_;
  snapshot_.Error = error_;
  snapshot_.DeviceId = device_id_;
  snapshot_.Secret = secret_;
  snapshot_.Requester = requester_;
  snapshot_.RequestId = requester_ ? pending_request_id_ : std::nullopt;
  snapshot_.PasswordStatus = password_status_;
  snapshot_.Details = details_;
  snapshot_.Background = background_;
  snapshot_.FixedPassword = fixed_password_;
  snapshot_.RequestedControl = requested_control_;
  snapshot_.Sharing = sharing_;
  snapshot_.ConnectionEnabled = ConnectionEnabled();
  snapshot_.Connected = Connected();
}

std::string AgentClient::MachineStateRoot() {
  std::lock_guard lock(RootMutex());
  return RootSetting();
}

void AgentClient::SetMachineStateRoot(std::string root) {
  std::lock_guard lock(RootMutex());
  RootSetting() = std::move(root);
}

std::string AgentClient::MachineDeviceDirectory() {
  return DeviceState::MachineDirectory(MachineStateRoot(), DeviceState::LoginName());
}

std::string AgentClient::DeviceStateDirectory() {
  auto machine = MachineDeviceDirectory();
  // A machine directory that someone other than root or this user could change is not this user's.
  if (DeviceState::TrustedDirectory(machine)) return machine;
  return DeviceState::UserDirectory();
}

DeviceDetails AgentClient::ReadDeviceDetails() {
  return SelectDeviceDetails(ListNetworkInterfaces(), DeviceState::LoginName());
}

AgentClient::Running AgentClient::Start(const Executor& executor, Task<void> task) {
  auto done = std::make_shared<OneShot<bool>>();
  asio::co_spawn(executor, std::move(task), [done](std::exception_ptr error) {
    if (error) {
      done->TrySetException(error);
    } else {
      done->TrySetValue(true);
    }
  });
  return Running{done};
}

Task<void> AgentClient::Join(Running& running) {
  auto done = running.done;
  try {
    co_await done->Wait(CancellationToken::None());
  } catch (...) {
    // How it ended is not the waiter's concern.
  }
}

Task<void> AgentClient::Connect(std::string relay, std::string name) {
  const auto in_flight = operations_.Enter();
  if (!CanHost()) throw NotSupportedError(Description());
  auto address = RelayUri(relay);
  if (name.empty() || IsBlank(name) || Utf16Length(name) > kNameLimit) {
    throw InvalidArgumentError(std::string(AgentTexts::kBadName));
  }
  auto waiter = std::make_shared<OneShot<bool>>();
  {
    auto permit = co_await Acquire(gate_, CancellationToken::None());
    // While a disposal runs, a Connect that waited for the gate starts nothing: the owner is about to drop
    // this object.
    if (disposing_ > 0) co_return;
    co_await DisconnectCore();
    error_.reset();
    connection_source_ = std::make_unique<CancellationSource>();
    relay_address_ = address;
    auto executor = co_await asio::this_coro::executor;
    loop_task_ = Start(executor, KeepConnected(address, name, waiter, connection_source_->Token()));
  }
  co_await waiter->Wait(CancellationToken::None());
}

Task<void> AgentClient::Disconnect() {
  const auto in_flight = operations_.Enter();
  auto permit = co_await Acquire(gate_, CancellationToken::None());
  co_await DisconnectCore();
}

Task<void> AgentClient::DisposeAsync() {
  ++disposing_;
  struct Done {
    int& count;
    ~Done() { --count; }
  } done{disposing_};
  co_await Disconnect();
  // The owner's operations still running (a Decide waiting for the platform, a link waiting for its
  // reply, a send) end once the session is down; the owner may drop this object only after the last.
  co_await operations_.Idle();
  // So do the owner's file operations, which queue at the transfer's gate: one more pass through it waits
  // for them (the transfer was reset when the connection ended; this finds nothing left to end).
  if (auto files = files_) co_await files->Reset();
}

Task<void> AgentClient::DisconnectCore() {
  if (link_reply_) link_reply_->TrySetException(std::make_exception_ptr(OperationCanceledError()));
  accepted_ = false;
  if (connection_source_) connection_source_->Cancel();
  if (streaming_source_) streaming_source_->Cancel();
  if (peer_) peer_->Dispose();
  if (loop_task_) co_await Join(*loop_task_);
  co_await platform_.Stop();
  peer_.reset();
  loop_task_.reset();
  frame_task_.reset();
  streaming_source_.reset();
  connection_source_.reset();
  relay_address_.reset();
  secret_ = device_id_ = std::string(Shared::kNotRegistered);
  requester_.reset();
  sharing_ = false;
  status_ = AgentTexts::kDisconnected;
  Notify();
}

Task<void> AgentClient::ClearSession() {
  relay_lock_.reset();
  FailLink(std::make_exception_ptr(IoError(std::string(AgentTexts::kSessionCleared))));
  // The connection's transfer ends with it, however the clearing goes: a file still staged for it
  // is never offered, least of all through a later connection.
  struct CloseFiles {
    std::shared_ptr<FileTransfer> files;
    ~CloseFiles() {
      if (files) files->Close();
    }
  } close_files{files_};
  co_await StopSession();
  requester_.reset();
  if (auto peer = std::exchange(peer_, nullptr)) peer->Dispose();
  secret_ = device_id_ = std::string(Shared::kNotRegistered);
  Notify();
}

void AgentClient::FailLink(std::exception_ptr error) {
  if (link_reply_) link_reply_->TrySetException(std::move(error));
}

void AgentClient::ReleaseRelayLock() { relay_lock_.reset(); }

}  // namespace Velarn::Core
