#include "core/transfer/file_transfer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/base/base64.h"
#include "core/base/errors.h"
#include "core/base/files.h"
#include "core/base/ids.h"
#include "core/base/text.h"
#include "core/transfer/offer_name.h"
#include "core/wire/shared_constants.h"

namespace Velarn::Core {

namespace asio = boost::asio;

namespace {

// The reserved names, device names and forbidden characters of an offered name are shared with the page's
// script module. The staging separator is the first reserved name, so a staging name never looks like an
// offerable one's own form.
constexpr std::string_view kStagingSeparator = Shared::kReservedFileNames[0];
constexpr std::string_view kOutgoingStagingPrefix = "velarn-outgoing-";
constexpr std::string_view kStagingSuffix = ".velarn-partial";
// The file system counts a name in bytes: the receiver's staging file is the name followed by the staging
// separator, the offer's 32-digit id and the staging suffix, and that must still be a name it can hold.
constexpr auto kMaxNameBytes = static_cast<std::size_t>(Shared::kMaxTransferNameBytes);
constexpr std::size_t kFileNameBytes = 255;  // NAME_MAX of the usual Linux file systems
constexpr auto kMaxChunkText = static_cast<std::size_t>(Shared::kMaxChunkDataLength);  // base64 of a full chunk
constexpr std::size_t kCopyBufferBytes = 65536;
constexpr std::int64_t kChunkBytes = Shared::kTransferChunkBytes;
constexpr std::int64_t kMaxSize = Shared::kMaxTransferBytes;
static_assert(kMaxNameBytes + kStagingSeparator.size() + 32 + kStagingSuffix.size() <= kFileNameBytes);

std::string Join(std::string_view a, std::string_view b) {
  std::string text(a);
  text += b;
  return text;
}

[[noreturn]] void ThrowIo(std::string_view what, int error) {
  throw IoError(Join(what, Join(": ", std::strerror(error))));
}

// Writes all of `size` bytes to `fd`.
void WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowIo("The staging file cannot be written", errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// SHA-256 over the whole content of `fd`, read from its start without moving its position. It runs off the
// core's thread; an abandoned digest stops at the next buffer.
std::string DigestOf(int fd, const std::atomic<bool>& abandoned) {
  Sha256 hash;
  std::vector<std::uint8_t> buffer(kCopyBufferBytes);
  off_t offset = 0;
  for (;;) {
    if (abandoned) throw OperationCanceledError();
    const auto count = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (count < 0) {
      if (errno == EINTR) continue;
      ThrowIo("The staging file cannot be read", errno);
    }
    if (count == 0) break;
    hash.Update(std::span(buffer.data(), static_cast<std::size_t>(count)));
    offset += count;
  }
  return hash.FinishHex();
}

// Copies what `read` yields (the bytes it put into the buffer; 0 at the end) into the staging descriptor, at
// most `limit` bytes (more is the source-too-long error), and hashes it on the way. It runs off the core's
// thread; an abandoned copy stops at the next buffer.
template <typename Read>
std::string CopyAndHash(Read read, int staging, std::int64_t limit, const std::atomic<bool>& abandoned) {
  Sha256 hash;
  std::vector<std::uint8_t> buffer(kCopyBufferBytes);
  std::int64_t staged = 0;
  for (;;) {
    if (abandoned) throw OperationCanceledError();
    const auto count = static_cast<std::int64_t>(read(buffer.data(), buffer.size()));
    if (count == 0) break;
    if (staged + count > limit) throw InvalidDataError(std::string(TransferTexts::kSourceTooLong));
    WriteAll(staging, buffer.data(), static_cast<std::size_t>(count));
    hash.Update(std::span(buffer.data(), static_cast<std::size_t>(count)));
    staged += count;
  }
  return hash.FinishHex();
}

// An open staging file: a descriptor with the few operations a transfer needs.
class StagingFile {
 public:
  explicit StagingFile(int fd) : fd_(fd) {}
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile() { Close(); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  [[nodiscard]] int Get() const { return fd_; }

  void Write(const std::uint8_t* data, std::size_t size) { WriteAll(fd_, data, size); }

  // Reads exactly `size` bytes; an early end of the file is an I/O error.
  void ReadExact(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const auto count = ::read(fd_, data, size);
      if (count < 0) {
        if (errno == EINTR) continue;
        ThrowIo("The staging file cannot be read", errno);
      }
      if (count == 0) throw IoError("The staging file ended early.");
      data += count;
      size -= static_cast<std::size_t>(count);
    }
  }

  std::int64_t Length() const {
    struct stat info{};
    if (::fstat(fd_, &info) != 0) ThrowIo("The staging file cannot be examined", errno);
    return info.st_size;
  }

  void Rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0) ThrowIo("The staging file cannot be rewound", errno);
  }

 private:
  int fd_;
};

// Creates a new file, failing when anything exists at the path (a symbolic link included), readable and
// writable by the owner only, and locked against other cooperating openers (the lock is advisory here).
std::unique_ptr<StagingFile> CreatePrivate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) ThrowIo("The staging file cannot be created", errno);
  auto file = std::make_unique<StagingFile>(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    file.reset();
    ::unlink(path.c_str());
    ThrowIo("The staging file cannot be locked", error);
  }
  return file;
}

// Moves `from` onto `to` only when nothing exists at `to`.
void MoveNoReplace(const std::string& from, const std::string& to) {
  if (!Files::MoveNoReplace(from, to))
    ThrowIo("The received file cannot be moved into place", errno);
}

// Whether anything exists at `path`; a path that cannot be looked at (too long, a directory that cannot be
// searched) is an I/O error of its own, never taken for an existing file.
bool Exists(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  ThrowIo("The chosen path cannot be used", errno);
}

Message TransferMessage(std::string_view kind, const OptionalText& id) {
  Message message;
  message.Kind = std::string(kind);
  message.Id = id;
  return message;
}

// The Base64 text of the next `count` staged bytes.
std::string ReadChunkText(StagingFile& staging, std::int64_t count) {
  std::array<std::uint8_t, kChunkBytes> buffer{};
  staging.ReadExact(buffer.data(), static_cast<std::size_t>(count));
  return Base64Encode(std::span(buffer.data(), static_cast<std::size_t>(count)));
}

// The size limit named in its own text, which the texts' header states in MiB.
static_assert(kMaxSize == 100LL * 1024 * 1024);

// The checks of an own offer of `size` bytes under `name` (its id and digest are ours, and sound).
// A file over the size limit is refused for its size whatever its name, since no other name would
// let it through; the page's module keeps the same rule.
void CheckOwnOffer(const std::string& name, std::int64_t size) {
  if (size > kMaxSize) throw InvalidDataError(std::string(TransferTexts::kTooLarge));
  if (size < 0 || !ValidOfferName(name))
    throw InvalidDataError(std::string(TransferTexts::kUnacceptableOffer));
}

// What the state line says of a peer's offer that the offer checks refused, by the same rule: the
// size first, then the name, then the rest of its form.
std::string RefusalOf(const Message& offer) {
  if (offer.Size > kMaxSize) return std::string(TransferTexts::kRefusedTooLarge);
  if (offer.Name && !ValidOfferName(*offer.Name)) return std::string(TransferTexts::kRefusedName);
  return std::string(TransferTexts::kRefusedMalformed);
}

// What copies an offered file into the staging file (the descriptor it is given) off the core's
// thread: its declared size and SHA-256 digest.
struct Staged {
  std::int64_t size = 0;
  std::string digest;
};
using StagingCopy = std::function<Staged(int staging, const std::atomic<bool>& abandoned)>;

Task<GatePermit> Enter(AsyncGate& gate) { return Acquire(gate, CancellationToken::None()); }

}  // namespace

// Everything a transfer is. The operations run as coroutines that each hold it, so one that resumes
// after the object was dropped still finds it; `closed` then tells it that the transfer is over.
struct FileTransfer::State {
  SendFunction send;
  std::filesystem::path staging_directory;
  AsyncGate gate;
  // Raises the handlers of the object's Changed, without the object.
  ChangedEvent changed;

  // Written only on the executor, always under the lock; read there without it and elsewhere with it.
  mutable std::mutex mutex;
  std::optional<Message> offer;
  bool outgoing = false;
  bool active = false;
  // A file is being staged for an offer that is not made yet.
  bool preparing = false;
  std::int32_t sequence = 0;
  std::int64_t transferred = 0;
  std::string status{TransferTexts::kInitial};
  std::optional<std::string> completed_path;

  // Executor only.
  // Set once the object is destroyed or closed; nothing is sent or raised after it.
  bool closed = false;
  // The long file work of the current transfer, running off the executor while the gate is free;
  // whoever ends the transfer meanwhile abandons it, and the operation that waits for it then fails
  // with `reason`.
  struct Job {
    CancellationSource source;
    std::string reason;
  };
  std::shared_ptr<Job> job;
  std::unique_ptr<StagingFile> staging;
  std::optional<std::string> staging_path;
  std::optional<std::string> target_path;
  // The next chunk of an outgoing transfer, read and encoded while the last one travels and its
  // acknowledgement comes back; a failure to read it is raised only when the chunk is due.
  struct NextChunk {
    std::string text;
    std::exception_ptr failure;
  };
  std::optional<NextChunk> next_chunk;

  template <typename Change>
  void Update(Change change) {
    std::lock_guard lock(mutex);
    change();
  }
  [[nodiscard]] OptionalText CurrentId() const { return offer ? offer->Id : std::nullopt; }
  [[nodiscard]] bool Busy() const {
    std::lock_guard lock(mutex);
    return offer.has_value() || preparing;
  }
  [[nodiscard]] std::optional<Message> Pending() const {
    std::lock_guard lock(mutex);
    if (!offer || outgoing || active) return std::nullopt;
    return offer;
  }
  void Raise() const {
    if (!closed) changed.Raise();
  }

  // Forgets the current transfer whatever happens, making the visible changes of `also` in the same
  // step; long work still running for it is abandoned with `reason`. A staging file that could not
  // be deleted is reported through the result (null when all went well).
  std::exception_ptr Cleanup(const std::function<void()>& also = {},
                             std::string_view reason = TransferTexts::kEnded);
  // Sends through the send function while the transfer is not over; one that ends during the send
  // makes it fail with the ended text, whatever the send did.
  Task<void> Send(Message message);
  // The internal steps, run inside Handle with the gate held.
  Task<void> SendChunk();
  Task<void> ReceiveChunk(const Message& chunk);
  // After the last chunk: starts the received file's check (flush and digest) off the executor
  // and returns at once, so that the owner's receive loop goes on reading the peer's messages;
  // the check then finishes the transfer on its own (Finish).
  void BeginCheck(const std::shared_ptr<State>& self, const Executor& executor);
  // The check's end: with the gate taken again, the file is compared with its digest, moved into
  // place and reported saved, unless the transfer was ended meanwhile.
  static Task<void> Finish(std::shared_ptr<State> self, std::shared_ptr<Job> running,
                           std::function<void(const std::atomic<bool>&)> work,
                           std::shared_ptr<std::string> digest);
  // Moves the checked file into place and sends saved.
  Task<void> Save(const std::string& digest);
  // Ends the current transfer for an error of its own: the failure text, and a cancel to the peer.
  Task<void> Fail(std::exception_ptr failure);
  // The received file is being checked after its last chunk.
  [[nodiscard]] bool Checking() const { return job && !preparing; }
  // Runs `work` off the executor as the current transfer's long work, with `permit` released
  // meanwhile, and takes the permit again once the work has ended. When the transfer was ended
  // meanwhile the result is the reason it was given: whoever ended it cleaned up, the permit stays
  // free and the object may be gone. Otherwise the result is empty and `failure` holds the work's
  // own error, if any.
  Task<std::optional<std::string>> OffGate(std::optional<GatePermit>& permit,
                                           std::function<void(const std::atomic<bool>&)> work,
                                           std::exception_ptr& failure);

  // The operations. `size` is the declared size when it is known before the copy.
  static Task<void> Stage(std::shared_ptr<State> self, std::string name,
                          std::optional<std::int64_t> size, StagingCopy copy);
  static Task<void> Accept(std::shared_ptr<State> self, std::string path);
  static Task<void> Handle(std::shared_ptr<State> self, Message message);
  static Task<void> Cancel(std::shared_ptr<State> self);
  static Task<void> Reset(std::shared_ptr<State> self);
};

FileTransfer::FileTransfer(SendFunction send, std::filesystem::path staging_directory)
    : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
  state_->staging_directory = std::move(staging_directory);
  state_->changed = Changed;
}

// Not disposable by design, but a dropped object must not leave a staging file or running work
// behind.
FileTransfer::~FileTransfer() { Close(); }

void FileTransfer::Close() {
  auto& s = *state_;
  if (s.closed) return;
  s.closed = true;
  (void)s.Cleanup();
}

Task<void> FileTransfer::State::Send(Message message) {
  if (closed) throw OperationCanceledError(std::string(TransferTexts::kEnded));
  std::exception_ptr failure;
  try {
    co_await send(std::move(message));
  } catch (...) {
    failure = std::current_exception();
  }
  if (closed) throw OperationCanceledError(std::string(TransferTexts::kEnded));
  if (failure) std::rethrow_exception(failure);
}

std::exception_ptr FileTransfer::State::Cleanup(const std::function<void()>& also,
                                                std::string_view reason) {
  auto& s = *this;
  if (s.job) {
    s.job->reason = reason;
    s.job->source.Cancel();
    s.job.reset();
  }
  if (s.staging) s.staging->Close();
  s.staging.reset();
  s.next_chunk.reset();
  std::exception_ptr failure;
  if (s.staging_path && ::unlink(s.staging_path->c_str()) != 0 && errno != ENOENT) {
    try {
      ThrowIo("The staging file cannot be deleted", errno);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The transfer is forgotten even when the delete failed: a half-forgotten transfer would take messages
  // for a file it no longer has open.
  s.staging_path.reset();
  s.target_path.reset();
  // One step with whatever else the caller shows: a reader never sees the transfer gone while its old state
  // line is still up.
  s.Update([&] {
    s.offer.reset();
    s.active = false;
    s.preparing = false;
    if (also) also();
  });
  return failure;
}

bool FileTransfer::ValidOffer(const Message& offer) {
  if (!offer.Id || !IsHex(*offer.Id, 32)) return false;
  if (!offer.Hash || !IsHex(*offer.Hash, 64)) return false;
  if (offer.Size < 0 || offer.Size > kMaxSize) return false;
  return offer.Name && ValidOfferName(*offer.Name);
}

Task<void> FileTransfer::Offer(std::unique_ptr<std::istream> source, std::string name, std::int64_t size) {
  // The copy's thread holds the source and lets go of it before the offer goes on.
  std::shared_ptr<std::istream> owned(std::move(source));
  StagingCopy copy = [owned = std::move(owned), size](int staging, const std::atomic<bool>& abandoned) {
    auto read = [&](std::uint8_t* data, std::size_t capacity) -> std::size_t {
      if (!owned) return 0;
      owned->read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(capacity));
      if (owned->bad()) throw IoError(Join(TransferTexts::kUnreadableFile, "."));
      return static_cast<std::size_t>(owned->gcount());
    };
    return Staged{size, CopyAndHash(read, staging, size, abandoned)};
  };
  return State::Stage(state_, std::move(name), size, std::move(copy));
}

Task<void> FileTransfer::OfferFile(std::string path, std::string name) {
  // Opened here, on the copy's thread: even the open of a file on a stalled file system holds up nothing else.
  StagingCopy copy = [path = std::move(path), name](int staging,
                                                    const std::atomic<bool>& abandoned) {
    const auto source = Files::OpenToRead(path);
    if (source.Get() < 0) {
      if (errno == ELOOP) throw IoError(std::string(TransferTexts::kNotRegularFile));
      ThrowIo(TransferTexts::kUnreadableFile, errno);
    }
    // What was opened is what is checked and read: a path swapped meanwhile for a pipe is refused here.
    struct stat info{};
    if (::fstat(source.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      throw IoError(std::string(TransferTexts::kNotRegularFile));
    }
    // The offer's checks, now that its size is known.
    CheckOwnOffer(name, info.st_size);
    auto read = [&](std::uint8_t* data, std::size_t capacity) -> std::size_t {
      for (;;) {
        const auto count = ::read(source.Get(), data, capacity);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) ThrowIo(TransferTexts::kUnreadableFile, errno);
      }
    };
    return Staged{info.st_size, CopyAndHash(read, staging, info.st_size, abandoned)};
  };
  return State::Stage(state_, std::move(name), std::nullopt, std::move(copy));
}

Task<void> FileTransfer::Accept(std::string path) { return State::Accept(state_, std::move(path)); }
Task<void> FileTransfer::Handle(Message message) {
  return State::Handle(state_, std::move(message));
}
Task<void> FileTransfer::Cancel() { return State::Cancel(state_); }
Task<void> FileTransfer::Reset() { return State::Reset(state_); }

Task<void> FileTransfer::State::Stage(std::shared_ptr<State> self, std::string name,
                                      std::optional<std::int64_t> size, StagingCopy copy) {
  auto& s = *self;
  std::optional<GatePermit> permit;
  {
    auto entered = co_await Enter(s.gate);
    permit.emplace(std::move(entered));
  }
  // Declared after the permit: a source let go here is closed before the gate is released.
  auto source_copy = std::move(copy);
  if (s.closed) throw OperationCanceledError(std::string(TransferTexts::kEnded));
  if (s.Busy()) throw InvalidOperationError(std::string(TransferTexts::kBusy));

  Message own;
  own.Kind = std::string(Shared::kTransferOffer);
  own.Id = NewGuid();
  own.Name = name;
  std::shared_ptr<Files::Descriptor> descriptor;
  try {
    // A file whose size is not known yet is checked once it is open, so that its size comes first
    // there too.
    if (size) CheckOwnOffer(name, *size);
    const auto directory =
        s.staging_directory.empty() ? std::filesystem::temp_directory_path() : s.staging_directory;
    const auto path =
        (directory / Join(kOutgoingStagingPrefix, Join(*own.Id, kStagingSuffix))).string();
    s.staging = CreatePrivate(path);
    s.staging_path = path;  // only now: clean-up never deletes a file this transfer did not create
    // The copy writes through a descriptor of its own, so a transfer ended meanwhile takes nothing
    // from under it.
    descriptor = std::make_shared<Files::Descriptor>(::fcntl(s.staging->Get(), F_DUPFD_CLOEXEC, 0));
    if (descriptor->Get() < 0) ThrowIo("The staging file cannot be written", errno);
  } catch (...) {
    // Refused before it was made: the peer hears nothing, and the last transfer's line goes, so
    // that only the refusal (which reaches the caller) speaks of this file.
    (void)s.Cleanup([&] { s.status = TransferTexts::kInitial; });
    s.Raise();
    throw;
  }

  // Busy from here on, and shown so: the page offers its Cancel meanwhile.
  s.Update([&] {
    s.preparing = true;
    s.sequence = 0;
    s.transferred = 0;
    s.status = Join(TransferTexts::kPreparing, name);
  });
  s.Raise();

  // The copy and its digest run on a thread of their own with the gate free: the core's thread
  // keeps serving frames and input, and the peer's messages, Cancel and Reset are served at once
  // (and abandon the copy).
  auto staged = std::make_shared<Staged>();
  std::function<void(const std::atomic<bool>&)> work =
      [staged, descriptor = std::move(descriptor), run_copy = std::move(source_copy)](
          const std::atomic<bool>& abandoned) { *staged = run_copy(descriptor->Get(), abandoned); };
  std::exception_ptr failure;
  const auto abandoned = co_await s.OffGate(permit, std::move(work), failure);
  // Whoever ended the staging meanwhile (Cancel, Reset, the end of the transfer) cleaned it up:
  // nothing of it goes on, and the object may be gone.
  if (abandoned) throw OperationCanceledError(*abandoned);

  try {
    if (failure) std::rethrow_exception(failure);
    // The copy shares the staging file's position: sending starts at its beginning.
    s.staging->Rewind();
    if (s.staging->Length() != staged->size) throw InvalidDataError(std::string(TransferTexts::kSizeMismatch));
    CheckOwnOffer(name, staged->size);
    own.Size = staged->size;
    own.Hash = staged->digest;
    s.Update([&] {
      s.offer = own;
      s.preparing = false;
      s.outgoing = true;
      s.active = false;
      s.sequence = 0;
      s.transferred = 0;
      s.completed_path.reset();
      s.status = Join(TransferTexts::kOffering, name);
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    try {
      co_await s.Send(own);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    // The first error is the one to report; as above, no line of an earlier transfer comes back.
    if (!s.closed) {
      (void)s.Cleanup([&] { s.status = TransferTexts::kInitial; });
      s.Raise();
    }
    std::rethrow_exception(failure);
  }
  s.Raise();
}

Task<void> FileTransfer::State::Accept(std::shared_ptr<State> self, std::string path) {
  auto& s = *self;
  auto permit = co_await Enter(s.gate);
  if (s.closed) throw OperationCanceledError(std::string(TransferTexts::kEnded));
  const auto pending = s.Pending();
  if (!pending) throw InvalidOperationError(std::string(TransferTexts::kNothingToAccept));
  std::string full;
  try {
    full = std::filesystem::absolute(path).string();
  } catch (const std::filesystem::filesystem_error& e) {
    throw IoError(e.what());
  }
  if (Exists(full)) throw IoError(std::string(TransferTexts::kTargetExists));

  const auto id = pending->Id;
  std::exception_ptr failure;
  try {
    const auto partial = Join(full, Join(kStagingSeparator, Join(*id, kStagingSuffix)));
    s.staging = CreatePrivate(partial);
    s.staging_path = partial;
    s.target_path = full;
    s.Update([&] {
      s.active = true;
      s.status = Join(TransferTexts::kReceiving, pending->Name.value_or(""));
    });
    auto accept = TransferMessage(Shared::kTransferAccept, id);
    co_await s.Send(std::move(accept));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    (void)s.Cleanup();
    auto cancel = TransferMessage(Shared::kTransferCancel, id);
    co_await s.Send(std::move(cancel));  // its own failure replaces the first one
    std::rethrow_exception(failure);
  }
  s.Raise();
}

Task<void> FileTransfer::State::Handle(std::shared_ptr<State> self, Message message) {
  auto& s = *self;
  auto permit = co_await Enter(s.gate);
  // A transfer that is over takes no more messages.
  if (s.closed) co_return;
  const auto& kind = message.Kind;
  std::exception_ptr failure;
  std::exception_ptr cleanup_failure;
  try {
    if (kind == Shared::kTransferOffer) {
      if (s.Busy() || !ValidOffer(message)) {
        // Refused without touching the current transfer; the cancel names the offer as it came.
        // With none current, the state line says what was refused and why.
        const bool idle = !s.Busy();
        if (idle) s.Update([&] { s.status = RefusalOf(message); });
        auto cancel = TransferMessage(Shared::kTransferCancel, message.Id);
        co_await s.Send(std::move(cancel));
        if (idle) s.Raise();
        co_return;
      }
      s.Update([&] {
        s.offer = message;
        s.outgoing = false;
        s.active = false;
        s.sequence = 0;
        s.transferred = 0;
        s.completed_path.reset();
        s.status = Join(TransferTexts::kIncoming, message.Name.value_or(""));
      });
    } else if (!s.preparing && message.Id == s.CurrentId()) {
      // (A file being staged has no offer yet that the peer could name: nothing it sends belongs to
      // that.) While the received file is checked, only a cancel fits.
      const bool sending = s.outgoing;
      const bool running = s.active && !s.Checking();
      if (kind == Shared::kTransferAccept && sending && !s.active) {
        s.Update([&] { s.active = true; });
        co_await s.SendChunk();
      } else if (kind == Shared::kTransferAck && sending && running &&
                 message.Sequence == s.sequence) {
        co_await s.SendChunk();
      } else if (kind == Shared::kTransferChunk && !sending && running) {
        co_await s.ReceiveChunk(message);
      } else if (kind == Shared::kTransferDone && !sending && running) {
        auto executor = co_await asio::this_coro::executor;
        s.BeginCheck(self, executor);
      } else if (kind == Shared::kTransferSaved && sending && running) {
        cleanup_failure = s.Cleanup([&] { s.status = TransferTexts::kDelivered; });
      } else if (kind == Shared::kTransferCancel) {
        cleanup_failure = s.Cleanup([&] {
          s.status = message.Text ? *message.Text : std::string(TransferTexts::kCancelled);
        });
      } else {
        throw InvalidDataError(std::string(TransferTexts::kUnexpectedMessage));
      }
    }
    // A staging file that could not be deleted is an I/O failure of the transfer; the transfer itself is
    // already forgotten, so no cancel goes out for it.
    if (cleanup_failure) std::rethrow_exception(cleanup_failure);
    s.Raise();
  } catch (const IoError&) {
    failure = std::current_exception();
  } catch (const InvalidDataError&) {
    failure = std::current_exception();
  }
  if (failure) co_await s.Fail(failure);
}

Task<void> FileTransfer::State::Fail(std::exception_ptr failure) {
  auto& s = *this;
  const auto id = s.CurrentId();
  std::string reason;
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const Error& e) {
    reason = e.what();
  }
  (void)s.Cleanup([&] { s.status = Join(TransferTexts::kFailed, reason); });
  if (id) {
    auto cancel = TransferMessage(Shared::kTransferCancel, id);
    co_await s.Send(std::move(cancel));
  }
  s.Raise();
}

Task<void> FileTransfer::State::SendChunk() {
  auto& s = *this;
  const auto& current = *s.offer;
  if (s.transferred == current.Size) {
    auto done = TransferMessage(Shared::kTransferDone, current.Id);
    co_await s.Send(std::move(done));
    co_return;
  }
  const auto count = std::min(kChunkBytes, current.Size - s.transferred);
  std::string text;
  if (s.next_chunk) {
    // Read for this very count: the count moves only here.
    auto next = std::move(*s.next_chunk);
    s.next_chunk.reset();
    if (next.failure) std::rethrow_exception(next.failure);
    text = std::move(next.text);
  } else {
    text = ReadChunkText(*s.staging, count);
  }
  // The count, the number and the state line move together (the line names the chunk now going out).
  s.Update([&] {
    s.transferred += count;
    ++s.sequence;
    s.status = Join(TransferTexts::kSending, current.Name.value_or(""));
  });
  auto chunk = TransferMessage(Shared::kTransferChunk, current.Id);
  chunk.Sequence = s.sequence;
  chunk.Data = std::move(text);
  co_await s.Send(std::move(chunk));

  // The gate is still held, so nothing else touched the transfer meanwhile.
  const auto left = current.Size - s.transferred;
  if (left == 0) co_return;
  NextChunk next;
  try {
    next.text = ReadChunkText(*s.staging, std::min(kChunkBytes, left));
  } catch (...) {
    next.failure = std::current_exception();
  }
  s.next_chunk = std::move(next);
}

Task<void> FileTransfer::State::ReceiveChunk(const Message& chunk) {
  auto& s = *this;
  if (chunk.Sequence != s.sequence + 1 || !chunk.Data || chunk.Data->size() > kMaxChunkText) {
    throw InvalidDataError(std::string(TransferTexts::kBadChunk));
  }
  const auto bytes = Base64Decode(*chunk.Data);
  const auto count = static_cast<std::int64_t>(bytes.size());
  if (count < 1 || count > kChunkBytes || s.transferred + count > s.offer->Size) {
    throw InvalidDataError(std::string(TransferTexts::kBadChunkLength));
  }
  s.staging->Write(bytes.data(), bytes.size());
  s.Update([&] {
    s.transferred += count;
    ++s.sequence;
  });
  auto ack = TransferMessage(Shared::kTransferAck, s.offer->Id);
  ack.Sequence = s.sequence;
  co_await s.Send(std::move(ack));
}

void FileTransfer::State::BeginCheck(const std::shared_ptr<State>& self, const Executor& executor) {
  auto& s = *this;
  if (s.transferred != s.offer->Size) throw InvalidDataError(std::string(TransferTexts::kIncomplete));
  // Flushing and hashing the whole file run on a thread of their own, and nobody waits for them:
  // the owner's receive loop goes on at once, so the peer's input, its cancel and the end of the
  // session are served meanwhile, and a cancel, Cancel or Reset abandons the check.
  auto descriptor = std::make_shared<Files::Descriptor>(::fcntl(s.staging->Get(), F_DUPFD_CLOEXEC, 0));
  if (descriptor->Get() < 0) ThrowIo("The staging file cannot be flushed", errno);
  auto digest = std::make_shared<std::string>();
  std::function<void(const std::atomic<bool>&)> work =
      [descriptor = std::move(descriptor), digest](const std::atomic<bool>& abandoned) {
        if (::fsync(descriptor->Get()) != 0 && errno != EINVAL)
          ThrowIo("The staging file cannot be flushed", errno);
        *digest = DigestOf(descriptor->Get(), abandoned);
      };
  auto running = std::make_shared<Job>();
  s.job = running;
  asio::co_spawn(executor, Finish(self, std::move(running), std::move(work), std::move(digest)),
                 asio::detached);
}

Task<void> FileTransfer::State::Finish(std::shared_ptr<State> self, std::shared_ptr<Job> running,
                                       std::function<void(const std::atomic<bool>&)> work,
                                       std::shared_ptr<std::string> digest) {
  auto& s = *self;
  std::exception_ptr failure;
  try {
    co_await RunOffThread(std::move(work), running->source.Token());
  } catch (...) {
    failure = std::current_exception();
  }
  // Whoever ended the transfer meanwhile (the peer's cancel, Cancel, Reset, a message that did not
  // fit, the end of the object) cleaned up and said so: nothing of the check goes on.
  if (s.job != running) co_return;
  auto permit = co_await Enter(s.gate);
  if (s.job != running) co_return;
  s.job.reset();
  try {
    if (failure) std::rethrow_exception(failure);
    co_await s.Save(*digest);
    s.Raise();
    co_return;
  } catch (const IoError&) {
    failure = std::current_exception();
  } catch (const InvalidDataError&) {
    failure = std::current_exception();
  } catch (...) {
    // The send function failed: the connection or session is failing, and its owner ends the
    // transfer once it sees that. The transfer is whole meanwhile.
    s.Raise();
    co_return;
  }
  try {
    co_await s.Fail(failure);
  } catch (...) {
    // The cancel could not be sent, as above; the failure is shown.
    s.Raise();
  }
}

Task<void> FileTransfer::State::Save(const std::string& digest) {
  auto& s = *this;
  if (strcasecmp(digest.c_str(), s.offer->Hash->c_str()) != 0) {
    throw InvalidDataError(std::string(TransferTexts::kDigestMismatch));
  }
  s.staging->Close();
  s.staging.reset();
  MoveNoReplace(*s.staging_path, *s.target_path);
  s.staging_path.reset();
  const auto target = *s.target_path;
  const auto id = s.CurrentId();
  // Nothing left to delete: the staging file became the target.
  (void)s.Cleanup([&] {
    s.completed_path = target;
    s.status = TransferTexts::kSaved;
  });
  auto saved = TransferMessage(Shared::kTransferSaved, id);
  co_await s.Send(std::move(saved));
}

Task<std::optional<std::string>> FileTransfer::State::OffGate(
    std::optional<GatePermit>& permit, std::function<void(const std::atomic<bool>&)> work,
    std::exception_ptr& failure) {
  const auto running = std::make_shared<Job>();
  job = running;
  permit.reset();
  try {
    co_await RunOffThread(std::move(work), running->source.Token());
  } catch (...) {
    failure = std::current_exception();
  }
  if (job != running) co_return running->reason;
  {
    auto entered = co_await Enter(gate);
    permit.emplace(std::move(entered));
  }
  if (job != running) co_return running->reason;
  job.reset();
  co_return std::nullopt;
}

Task<void> FileTransfer::State::Cancel(std::shared_ptr<State> self) {
  auto& s = *self;
  auto permit = co_await Enter(s.gate);
  if (s.closed) co_return;
  const auto id = s.CurrentId();
  auto cleaned =
      s.Cleanup([&] { s.status = TransferTexts::kCancelled; }, TransferTexts::kCancelled);
  if (id) {
    auto cancel = TransferMessage(Shared::kTransferCancel, id);
    co_await s.Send(std::move(cancel));
  }
  s.Raise();
  if (cleaned) std::rethrow_exception(cleaned);
}

Task<void> FileTransfer::State::Reset(std::shared_ptr<State> self) {
  auto& s = *self;
  auto permit = co_await Enter(s.gate);
  if (s.closed) co_return;
  // A transfer cut off by the end of its session or connection says so until the next action.
  const bool current = s.Busy();
  auto cleaned =
      s.Cleanup([&] { s.status = current ? TransferTexts::kEnded : TransferTexts::kInitial; });
  s.Raise();
  if (cleaned) std::rethrow_exception(cleaned);
}

TransferState FileTransfer::Snapshot() const {
  std::lock_guard lock(state_->mutex);
  const auto& s = *state_;
  TransferState state;
  if (s.offer && !s.outgoing && !s.active) state.pending = s.offer;
  state.busy = s.offer.has_value() || s.preparing;
  state.status = s.status;
  state.transferred = s.transferred;
  state.total = s.offer ? s.offer->Size : s.transferred;
  state.completed_path = s.completed_path;
  return state;
}

std::optional<Message> FileTransfer::Pending() const { return state_->Pending(); }

bool FileTransfer::Busy() const { return state_->Busy(); }

std::string FileTransfer::Status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

std::int64_t FileTransfer::Transferred() const {
  std::lock_guard lock(state_->mutex);
  return state_->transferred;
}

std::int64_t FileTransfer::Total() const {
  std::lock_guard lock(state_->mutex);
  return state_->offer ? state_->offer->Size : state_->transferred;
}

std::optional<std::string> FileTransfer::CompletedPath() const {
  std::lock_guard lock(state_->mutex);
  return state_->completed_path;
}

}  // namespace Velarn::Core
