// The viewer's side of a relay session: joins a host through the relay, hands the host's screen frames to
// its owner, sends input while the host grants control, and exchanges files through its own FileTransfer.
// One client serves exactly one session; the owner creates a new one for the next session and ends each
// with DisposeAsync before dropping it.
//
// Threading: Connect, Input, the transfer operations and DisposeAsync run on the core's executor, where the
// receive loop also runs. The state (Snapshot and the single getters) may be read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/base/async.h"
#include "core/base/timings.h"
#include "core/transfer/file_transfer.h"
#include "core/wire/message.h"
#include "core/wire/web_socket.h"

namespace Velarn::Core {

class Peer;

struct ViewerTexts {
  static constexpr std::string_view kNotConnected = "Not connected.";
  static constexpr std::string_view kWaiting = "Waiting for the host to accept.";
  static constexpr std::string_view kViewing = "Viewing the remote screen.";
  static constexpr std::string_view kControlling = "Controlling the remote screen.";
  static constexpr std::string_view kDefaultStatus = "The relay sent a status update.";
  static constexpr std::string_view kDefaultEnd = "The session ended.";
  static constexpr std::string_view kClosed = "The connection to the relay was closed.";
  static constexpr std::string_view kErrorPrefix = "Connection error: ";

  static constexpr std::string_view kInUse = "This viewer session was already used; start a new one.";
  static constexpr std::string_view kBadJoin =
      "The join request is incomplete: check the device number, password, name and token.";
  static constexpr std::string_view kInputNotAllowed = "Input is not allowed now.";
  static constexpr std::string_view kNoActiveSession = "There is no active session.";
};

// What the owner shows, as one consistent value.
struct ViewerState {
  std::string status{ViewerTexts::kNotConnected};
  DeviceDetailsPtr details;
  bool active = false;
  bool control = false;
  bool received_frame = false;
  bool connected = false;
};

class ViewerClient {
 public:
  // `staging_directory`: where outgoing files are staged (empty: the system's temporary directory).
  explicit ViewerClient(const Timings& timings = Timings::Default(), WebSocketOptions options = {},
                        std::filesystem::path staging_directory = {});
  ViewerClient(const ViewerClient&) = delete;
  ViewerClient& operator=(const ViewerClient&) = delete;
  ~ViewerClient();

  // Something the owner shows may have changed.
  ChangedEvent Changed;
  // A frame arrived while the session was active (raised on the receive loop; the bytes live for the call).
  Event<ViewerClient&, std::span<const std::uint8_t>> Frame;

  // Joins through the relay at `relay` (the address a user types) with `join`; ends when the join message
  // is sent and the receive loop runs.
  Task<void> Connect(std::string relay, Message join);
  // Refuses at once (InvalidOperationError) unless the session is active, controlled, has shown a frame and
  // `input` passes the input rules; otherwise returns the send.
  Task<void> Input(const Message& input);
  // Ends the session and waits for the receive loop and for a Connect in progress; raises the error that
  // ended the loop, if any.
  Task<void> DisposeAsync();

  FileTransfer& Files() { return *files_; }

  [[nodiscard]] ViewerState Snapshot() const;
  [[nodiscard]] std::string Status() const { return Snapshot().status; }
  [[nodiscard]] DeviceDetailsPtr Details() const { return Snapshot().details; }
  [[nodiscard]] bool Active() const { return Snapshot().active; }
  [[nodiscard]] bool Control() const { return Snapshot().control; }
  [[nodiscard]] bool ReceivedFrame() const { return Snapshot().received_frame; }
  [[nodiscard]] bool Connected() const { return Snapshot().connected; }

 private:
  Task<void> ReceiveLoop();
  // Applies a session message; true when it ends the session.
  bool Apply(const Message& message);
  Task<void> SendFileMessage(Message message);
  template <typename Change>
  void Update(Change change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }

  const Timings timings_;
  const WebSocketOptions options_;
  mutable std::mutex mutex_;
  ViewerState state_;
  // Kept for the client's whole life: DisposeAsync cancels it, which also cancels a Connect in progress.
  CancellationSource lifetime_;
  bool used_ = false;  // a Connect got past its checks: this client never connects again
  InFlight operations_;  // Connect calls that have not ended yet
  bool control_wish_ = false;
  std::shared_ptr<Peer> peer_;  // set once the socket is open, never cleared
  bool loop_started_ = false;
  OneShot<bool> loop_ended_;
  // Declared last: destroyed first, while the send function's target is still alive.
  std::unique_ptr<FileTransfer> files_;
  ChangedEvent::Subscription files_changed_;
};

}  // namespace Velarn::Core
