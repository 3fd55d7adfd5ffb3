// One file transfer at a time between the two ends of a relay session, in either direction, as a
// conversation of transfer messages: offer, accept, acknowledged chunks of at most 4096 bytes, done
// and saved, with cancel from either side. It owns no socket: the owner gives it a send function
// and hands it every received transfer message through Handle.
//
// Threading: operations run on the core's executor; every operation passes one gate, so they never
// overlap. Long file work (an offered file's copy and digest, a received file's flush and digest)
// runs on a thread of its own with the gate released meanwhile, so the peer's messages, Cancel and
// Reset are served at once and abandon that work. Handle never waits for the received file's
// check: the owner's receive loop reads on, and the check sends saved itself once it is done. The
// properties may be read from any thread; each visible change is made in one locked step, and
// Snapshot reads them all in one.
//
// Lifetime: a running operation holds the transfer's state, never the object itself. Once the
// object is destroyed (or Close was called) the transfer is over: whatever was still running for it
// finds that out when it resumes, sends nothing more and raises nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async.h"
#include "core/wire/message.h"
#include "core/wire/shared_constants.h"

namespace Velarn::Core {

// The fixed texts of a transfer: its state line and its errors.
struct TransferTexts {
  static constexpr std::string_view kInitial = "No file transfer.";
  static constexpr std::string_view kPreparing = "Preparing ";
  static constexpr std::string_view kOffering = "Offering ";
  static constexpr std::string_view kIncoming = "Incoming file: ";
  static constexpr std::string_view kReceiving = "Receiving ";
  static constexpr std::string_view kSending = "Sending ";
  static constexpr std::string_view kSaved = "File saved.";
  static constexpr std::string_view kDelivered = "File delivered.";
  static constexpr std::string_view kCancelled = "File transfer cancelled.";
  static constexpr std::string_view kFailed = "File transfer failed: ";

  // A peer's offer that the offer checks refused, while no transfer was current.
  static constexpr std::string_view kRefusedTooLarge =
      "A file offer was refused: it is larger than 100 MiB.";
  static constexpr std::string_view kRefusedName =
      "A file offer was refused: its name cannot be used for a file here.";
  static constexpr std::string_view kRefusedMalformed =
      "A file offer was refused: it was not well formed.";

  static constexpr std::string_view kBusy = "Another file transfer is in progress.";
  static constexpr std::string_view kUnacceptableOffer = "This file cannot be offered: check its name and size.";
  // The size limit of an offer, named where the size alone is the reason.
  static constexpr std::string_view kTooLarge =
      "This file cannot be offered: it is larger than 100 MiB.";
  // An operation on a transfer that its session or connection ended (a staged file included).
  // The page tells a host transfer cut off by its session by this line, as the viewer's module
  // shows it.
  static constexpr std::string_view kEnded = Shared::kTransferEndedText;
  static constexpr std::string_view kNotRegularFile =
      "Only a regular file can be sent: this one is a link, a folder, a pipe or a device.";
  static constexpr std::string_view kUnreadableFile = "The file cannot be read";
  static constexpr std::string_view kSourceTooLong = "The file is longer than its declared size.";
  static constexpr std::string_view kSizeMismatch = "The file's length differs from its declared size.";
  static constexpr std::string_view kNothingToAccept = "There is no file offer to accept.";
  static constexpr std::string_view kTargetExists = "A file already exists at the chosen path.";
  static constexpr std::string_view kUnexpectedMessage = "The peer sent an unexpected file transfer message.";
  static constexpr std::string_view kBadChunk = "The peer sent a file chunk out of order or without data.";
  static constexpr std::string_view kBadChunkLength = "The peer sent a file chunk of a wrong length.";
  static constexpr std::string_view kIncomplete = "The file ended before all of its bytes arrived.";
  static constexpr std::string_view kDigestMismatch = "The received file does not match its digest.";
};

// The visible state of a transfer at one moment.
struct TransferState {
  std::optional<Message> pending;
  bool busy = false;
  std::string status{TransferTexts::kInitial};
  std::int64_t transferred = 0;
  std::int64_t total = 0;
  std::optional<std::string> completed_path;
};

class FileTransfer {
 public:
  using SendFunction = std::function<Task<void>(Message)>;

  // `staging_directory` holds the staging files of outgoing transfers; empty means the system's temporary
  // directory.
  explicit FileTransfer(SendFunction send, std::filesystem::path staging_directory = {});
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;
  ~FileTransfer();

  // Raised after visible changes, while the gate is still held: a handler must not wait for another
  // operation of the same transfer.
  ChangedEvent Changed;

  // Stages `source` (taking ownership and closing it) under `name`, declared `size` bytes, and
  // sends the offer. An offer refused before it is sent (its checks, its file) sends nothing, and
  // the state line goes back to the initial text: the refusal is the error, which the caller shows.
  // The source is read and hashed on a thread of its own; meanwhile the transfer is busy, its
  // status says the file is being prepared, and Cancel or Reset abandon the staging (the offer then
  // fails with a cancellation error and is never sent).
  Task<void> Offer(std::unique_ptr<std::istream> source, std::string name, std::int64_t size);
  // Stages the file at `path` under `name` and sends the offer, as Offer does. The file is opened
  // once, neither following a link nor waiting on a pipe or device, must be a regular file by its
  // descriptor, and is declared at the length it has then; it is opened, read and hashed on a
  // thread of its own.
  Task<void> OfferFile(std::string path, std::string name);
  // Takes the pending offer into `path` (never overwriting) and sends accept.
  Task<void> Accept(std::string path);
  // One received transfer message; transfer errors end the transfer (cancel sent) and do not reach
  // the caller. Errors of the send function do. After the last chunk's done it returns once the
  // file's check has begun; a cancel or Reset that comes before the check's end abandons it (no
  // file is kept and no saved sent), and a send that fails at the check's end is left to the owner,
  // whose connection has failed then.
  Task<void> Handle(Message message);
  // Ends the current transfer and tells the peer.
  Task<void> Cancel();
  // Ends the current transfer without telling the peer. The state line then says that the transfer
  // ended with its session, or shows the initial text when none was current.
  Task<void> Reset();
  // Ends this transfer for good, as its owner's connection ends: what runs is abandoned and its
  // staging file removed, nothing is sent through the send function any more and Changed is not
  // raised again. Later offers and accepts fail with the ended text; Handle, Cancel and Reset do
  // nothing. The destructor does the same.
  void Close();

  // The offer checks: identifier, digest, size and a name that can never name a path and that the file
  // system can hold (in UTF-16 units and in UTF-8 bytes, with room for the staging suffix).
  static bool ValidOffer(const Message& offer);

  // Every property below, read in one step: each visible change of the transfer is made in one step too.
  [[nodiscard]] TransferState Snapshot() const;
  // The peer's offer while it waits for the user's answer.
  [[nodiscard]] std::optional<Message> Pending() const;
  [[nodiscard]] bool Busy() const;
  [[nodiscard]] std::string Status() const;
  [[nodiscard]] std::int64_t Transferred() const;
  // The current offer's size; with none, Transferred.
  [[nodiscard]] std::int64_t Total() const;
  [[nodiscard]] std::optional<std::string> CompletedPath() const;

 private:
  struct State;
  // Shared with every operation still running, each of which may outlive this object.
  std::shared_ptr<State> state_;
};

}  // namespace Velarn::Core
