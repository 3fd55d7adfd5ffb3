// Interim form: the host session can own, reset and route to a transfer; moving files comes with the
// transfer itself.
#include "core/file_transfer.h"

namespace Velarn::Core {

namespace {
constexpr const char* kInitialText = "No file transfer.";
constexpr const char* kNotYetText = "File transfer is not available yet.";
}  // namespace

struct FileTransfer::State {
  SendFunction send;
  AsyncGate gate;
  std::string status = kInitialText;
};

FileTransfer::FileTransfer(SendFunction send) : state_(std::make_unique<State>()) { state_->send = std::move(send); }
// Defined here because unique_ptr can delete State only where its definition is known.
FileTransfer::~FileTransfer() = default;

// Not a coroutine, as its body has no co_await: the exception leaves the call itself, before there
// is a task to await. Accept behaves the same way.
Task<void> FileTransfer::Offer(std::unique_ptr<std::istream>, std::string, std::int64_t) {
  throw NotSupportedError(kNotYetText);
}
Task<void> FileTransfer::Accept(std::string) { throw NotSupportedError(kNotYetText); }
Task<void> FileTransfer::Handle(Message) {
  // The permit lives until the coroutine ends, so Changed is raised while the gate is held.
  auto permit = co_await Acquire(state_->gate, CancellationToken::None());
  Changed.Raise();
}
Task<void> FileTransfer::Cancel() { co_await Reset(); }
Task<void> FileTransfer::Reset() {
  // The gate is taken before the status changes. A caller that awaits Reset has therefore also
  // waited for the operation that held the gate, which AgentClient::DisposeAsync relies on.
  auto permit = co_await Acquire(state_->gate, CancellationToken::None());
  state_->status = kInitialText;
  Changed.Raise();
}
bool FileTransfer::ValidOffer(const Message&) { return false; }
std::optional<Message> FileTransfer::Pending() const { return std::nullopt; }
bool FileTransfer::Busy() const { return false; }
std::string FileTransfer::Status() const { return state_->status; }
std::int64_t FileTransfer::Transferred() const { return 0; }
std::int64_t FileTransfer::Total() const { return 0; }
std::optional<std::string> FileTransfer::CompletedPath() const { return std::nullopt; }

}  // namespace Velarn::Core
