// The host session: the one object per process through which this machine offers its screen to
// viewers over the relay. It registers with the relay, keeps its device token, reconnects with
// back-off, asks its owner about join requests, streams frames from the platform and applies the
// accepted viewer's input.
//
// Threading: an AgentClient lives on the core's single-threaded io_context. Its operations are
// coroutines that callers co_spawn onto that executor; Changed is raised there. Other threads (the
// page bridge, the status bar) read Snapshot(), a consistent copy of the visible state taken at
// every Changed. Call DisposeAsync before destroying it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async.h"
#include "core/base/timings.h"
#include "core/host/device_state.h"
#include "core/host/remote_platform.h"
#include "core/wire/message.h"
#include "core/wire/web_socket.h"

namespace Velarn::Core {

class FileTransfer;
class Peer;

// The visible state of the host session at one moment.
struct AgentSnapshot {
  std::string Status;
  OptionalText Error;
  OptionalText DeviceId;
  OptionalText Secret;
  OptionalText Requester;
  // The id of the waiting join request; present exactly while Requester is. Decide names it.
  OptionalText RequestId;
  std::string PasswordStatus;
  DeviceDetails Details;
  bool Background = false;
  bool FixedPassword = false;
  bool RequestedControl = false;
  bool Sharing = false;
  bool ConnectionEnabled = false;
  bool Connected = false;
  bool CanHost = false;
  bool CanControl = false;
  std::string Description;
  std::string DevicePlatform;
};

class AgentClient {
 public:
  // `socket_options` supplies extras of the WebSocket client (a test's trusted CA); the keep-alive
  // figures come from `timings`.
  explicit AgentClient(IRemotePlatform& platform,
                       std::optional<std::string> state_directory = std::nullopt,
                       const Timings& timings = Timings::Default(),
                       WebSocketOptions socket_options = {});
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;
  ~AgentClient();

  // The relay's WebSocket address for a relay address a user typed; InvalidArgumentError otherwise.
  static std::string RelayUri(std::string_view relay);

  // Starts (or restarts) hosting with `relay` under `name`; completes after the first attempt sent
  // its registration or ended. Connection failures show in Status and Error, never as an error of
  // Connect.
  Task<void> Connect(std::string relay, std::string name);
  Task<void> Disconnect();
  // Disconnect, and then waits until every operation of the owner that was running has ended (a Connect
  // that gets its turn meanwhile starts nothing). The object stays usable.
  Task<void> DisposeAsync();

  // Answers the waiting join request that the owner saw: `request_id` and `control` are that
  // request's RequestId and RequestedControl as shown. When another request replaced it meanwhile,
  // nothing is sent and InvalidOperationError says so; the newer request stays waiting.
  Task<void> Decide(bool accept, std::string request_id, bool control);
  // Ends the viewer session (also one still waiting to start).
  Task<void> End();
  // Sets (12 to 128 characters) or clears (empty) the fixed password at the relay.
  Task<void> SetPassword(std::string password);
  // Asks the relay for a browser link to this device; `relay` must name the connected relay.
  Task<std::string> WebDeviceLink(std::string relay);
  // Forwards a message of the background agent unchanged.
  Task<void> ReportUpdate(Message message);

  ChangedEvent Changed;
  Event<Message> UpdateRequested;

  // Core thread only.
  [[nodiscard]] const std::string& Status() const { return status_; }
  [[nodiscard]] const OptionalText& Error() const { return error_; }
  [[nodiscard]] const OptionalText& DeviceId() const { return device_id_; }
  [[nodiscard]] const OptionalText& Secret() const { return secret_; }
  [[nodiscard]] const OptionalText& Requester() const { return requester_; }
  [[nodiscard]] const std::string& PasswordStatus() const { return password_status_; }
  [[nodiscard]] const DeviceDetails& Details() const { return details_; }
  [[nodiscard]] bool FixedPassword() const { return fixed_password_; }
  [[nodiscard]] bool RequestedControl() const { return requested_control_; }
  [[nodiscard]] bool Sharing() const { return sharing_; }
  [[nodiscard]] bool Background() const { return background_; }
  // Set by the owner before Connect; read at every attempt.
  void SetBackground(bool background) { background_ = background; }
  [[nodiscard]] bool ConnectionEnabled() const;
  [[nodiscard]] bool Connected() const;
  [[nodiscard]] bool CanHost() const { return platform_.CanHost(); }
  [[nodiscard]] bool CanControl() const { return platform_.CanControl(); }
  [[nodiscard]] std::string Description() const { return platform_.Description(); }
  [[nodiscard]] static std::string DevicePlatform();
  // The file transfer of the latest connection, or null before the first one. A caller that awaits
  // one of its operations holds it; once its connection is cleared the transfer is closed (whatever
  // ran for it is abandoned and nothing of it reaches a later connection), and the next connection
  // brings a new one.
  [[nodiscard]] std::shared_ptr<FileTransfer> Files() const { return files_; }

  // Any thread.
  [[nodiscard]] AgentSnapshot Snapshot() const;

  // MachineDeviceDirectory when that directory exists, else the user's own device directory.
  static std::string DeviceStateDirectory();
  // The machine-wide root joined with the login name.
  static std::string MachineDeviceDirectory();
  // The machine-wide root is a setting (a build default; the program's settings or a test may
  // change it before any session starts).
  static void SetMachineStateRoot(std::string root);
  static std::string MachineStateRoot();

  // This device's details as the registration reports them.
  static DeviceDetails ReadDeviceDetails();

 private:
  // A started coroutine that can be awaited later; waiting ignores how it ended.
  struct Running {
    std::shared_ptr<OneShot<bool>> done;
  };
  static Running Start(const Executor& executor, Task<void> task);
  static Task<void> Join(Running& running);

  Task<void> KeepConnected(std::string address, std::string name,
                           std::shared_ptr<OneShot<bool>> waiter, CancellationToken token);
  Task<void> Attempt(const std::string& address, const std::string& name, OneShot<bool>& waiter,
                     const CancellationToken& token, std::chrono::milliseconds& delay);
  Task<void> Receive(CancellationToken token);
  Task<void> Dispatch(const Message& message, bool& registered, const CancellationToken& token);
  Task<void> Stream(CancellationToken token);
  Task<void> StreamFailed(std::exception_ptr error, std::shared_ptr<Peer> peer);
  Task<void> DisconnectCore();
  Task<void> ClearSession();
  // Ends the viewer session's part of the state: flags cleared, Files reset, the frame loop cancelled and
  // awaited, the platform stopped.
  Task<void> StopSession();
  Task<void> Send(const Message& message);
  void ReleaseRelayLock();
  void FailLink(std::exception_ptr error);
  // Whether the waiting request is the one with this id and control wish.
  [[nodiscard]] bool Waiting(const std::string& request_id, bool control) const;
  [[nodiscard]] bool SessionRunning() const { return accepted_ || sharing_; }
  [[nodiscard]] std::string SharingText() const;
  // Copies the visible state into the snapshot, then raises Changed.
  void Notify();
  void CopyState();

  IRemotePlatform& platform_;
  const std::optional<std::string> state_directory_override_;
  const Timings timings_;
  const WebSocketOptions socket_options_;

  std::shared_ptr<Peer> peer_;
  std::unique_ptr<CancellationSource> connection_source_;
  std::unique_ptr<CancellationSource> streaming_source_;
  std::optional<Running> loop_task_;
  std::optional<Running> frame_task_;
  AsyncGate gate_;
  // The owner's operations that have not ended yet, and the disposals that are running.
  InFlight operations_;
  int disposing_ = 0;
  // The WebSocket address of the relay of the running loop (the only relay a device link may name).
  std::optional<std::string> relay_address_;

  OptionalText pending_request_id_;
  std::optional<std::string> state_path_;
  std::optional<DeviceState::RelayLock> relay_lock_;
  std::shared_ptr<OneShot<std::string>> link_reply_;
  OptionalText link_request_id_;
  std::shared_ptr<FileTransfer> files_;
  ChangedEvent::Subscription files_changed_;

  DeviceDetails details_;
  std::string status_;
  OptionalText error_;
  OptionalText device_id_;
  OptionalText secret_;
  OptionalText requester_;
  std::string password_status_;
  bool background_ = false;
  bool accepted_ = false;
  bool control_ = false;
  bool fixed_password_ = false;
  bool requested_control_ = false;
  bool sharing_ = false;

  mutable std::mutex snapshot_mutex_;
  AgentSnapshot snapshot_;
};

}  // namespace Velarn::Core
