// Cancellation sources and tokens: a source cancels, its tokens observe. Sources can be linked to other
// tokens and can cancel themselves after a delay. Every core operation that can wait takes a token.
//
// Cancel() may be called from any thread; registered callbacks run on the cancelling thread, so callbacks
// that touch executor-bound objects post to their executor (Await() below does).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace Velarn::Core {

namespace detail {
struct CancelState;
}

// Unregisters its callback when destroyed. Destroying it while the callback runs on another thread waits
// for that run to finish, so a callback never outlives what it refers to.
class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancellationRegistration(CancellationRegistration&& other) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration();

  void Unregister();

 private:
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  // A token that is never cancelled.
  CancellationToken() = default;
  static CancellationToken None() { return {}; }

  [[nodiscard]] bool IsCancellationRequested() const;
  [[nodiscard]] bool CanBeCanceled() const { return state_ != nullptr; }
  // True when the cancellation came from a time limit (CancelAfter), not from an explicit Cancel().
  [[nodiscard]] bool IsTimedOut() const;
  // Throws OperationCanceledError (or TimeoutError) when cancellation was requested.
  void ThrowIfCancellationRequested() const;
  // Runs `callback` once when the token is cancelled; at once, on this thread, when it already is.
  [[nodiscard]] CancellationRegistration Register(std::function<void()> callback) const;

  friend bool operator==(const CancellationToken&, const CancellationToken&) = default;

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

class CancellationSource {
 public:
  CancellationSource();
  // A source that is also cancelled when any of `tokens` is.
  static CancellationSource CreateLinked(std::initializer_list<CancellationToken> tokens);
  CancellationSource(CancellationSource&&) noexcept = default;
  CancellationSource& operator=(CancellationSource&&) noexcept;
  CancellationSource(const CancellationSource&) = delete;
  CancellationSource& operator=(const CancellationSource&) = delete;
  ~CancellationSource();

  [[nodiscard]] CancellationToken Token() const;
  [[nodiscard]] bool IsCancellationRequested() const;
  void Cancel();
  // Cancels the source when `delay` has passed (as a time-out), measured from now on `executor`'s clock.
  void CancelAfter(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration delay);

 private:
  void Release();
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace Velarn::Core
