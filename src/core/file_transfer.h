// One file transfer at a time between the two ends of a relay session, in either direction, as a
// conversation of transfer messages: offer, accept, acknowledged chunks of at most 4096 bytes, done and
// saved, with cancel from either side. It owns no socket: the owner gives it a send function and hands it
// every received transfer message through Handle.
//
// Threading: lives on the core's executor; every operation passes one gate, so they never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "core/message.h"

namespace Velarn::Core {

class FileTransfer {
 public:
  using SendFunction = std::function<Task<void>(Message)>;

  explicit FileTransfer(SendFunction send);
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;
  ~FileTransfer();

  // Raised after visible changes, while the gate is still held: a handler must not wait for another
  // operation of the same transfer.
  ChangedEvent Changed;

  // Stages `source` (taking ownership and closing it) under `name`, declared `size` bytes, and sends the
  // offer.
  Task<void> Offer(std::unique_ptr<std::istream> source, std::string name, std::int64_t size);
  // Takes the pending offer into `path` (never overwriting) and sends accept.
  Task<void> Accept(std::string path);
  // One received transfer message; transfer errors end the transfer (cancel sent) and do not reach the
  // caller.
  Task<void> Handle(Message message);
  // Ends the current transfer and tells the peer.
  Task<void> Cancel();
  // Ends the current transfer without telling the peer.
  Task<void> Reset();

  // The offer checks: identifier, digest, size and a name that can never name a path.
  static bool ValidOffer(const Message& offer);

  // The peer's offer while it waits for the user's answer.
  [[nodiscard]] std::optional<Message> Pending() const;
  [[nodiscard]] bool Busy() const;
  [[nodiscard]] std::string Status() const;
  [[nodiscard]] std::int64_t Transferred() const;
  [[nodiscard]] std::int64_t Total() const;
  [[nodiscard]] std::optional<std::string> CompletedPath() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Velarn::Core
