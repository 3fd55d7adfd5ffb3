// The async primitives of the core, on Asio's C++20 coroutines: awaiting with a cancellation token, a
// one-permit gate, a one-shot result, a periodic timer and a changed-event.
//
// Threading: the gate, the one-shot result and the periodic timer belong to one executor and are used from
// coroutines running on it (the core runs its io_context on one thread). Tokens may be cancelled from any
// thread; the wake-up is posted to the waiting coroutine's executor.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/cancellation.h"
#include "core/base/errors.h"

namespace Velarn::Core {

using Executor = boost::asio::any_io_executor;
template <typename T = void>
using Task = boost::asio::awaitable<T>;

// Throws the cancellation error that matches the token: a time-out when its time limit passed.
[[noreturn]] void ThrowCancelled(const CancellationToken& token);

// Awaits an Asio operation, cancelling it when `token` is cancelled. `initiate` receives the completion
// token to pass to the operation. An operation that ends with operation_aborted while the token is
// cancelled raises the token's cancellation error instead.
template <typename Initiate>
auto Await(CancellationToken token, Initiate initiate)
    -> decltype(initiate(boost::asio::bind_cancellation_slot(
        std::declval<boost::asio::cancellation_signal&>().slot(), boost::asio::use_awaitable))) {
  token.ThrowIfCancellationRequested();
  auto executor = co_await boost::asio::this_coro::executor;
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto registration = token.Register([executor, signal] {
    boost::asio::post(executor, [signal] { signal->emit(boost::asio::cancellation_type::all); });
  });
  // A cancellation posted just before the operation completed may run after it: by then the operation's
  // handler in the slot refers to an object that may be gone (a timer in a finished frame), so the slot is
  // emptied on the way out and a late emit finds nothing to call.
  struct ClearSlot {
    std::shared_ptr<boost::asio::cancellation_signal> signal;
    ~ClearSlot() { signal->slot().clear(); }
  } clear_slot{signal};
  try {
    co_return co_await initiate(
        boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable));
  } catch (const boost::system::system_error& e) {
    if (token.IsCancellationRequested() && e.code() == boost::asio::error::operation_aborted) {
      ThrowCancelled(token);
    }
    throw;
  }
}

// Waits for `duration` or until `token` is cancelled (then raises the cancellation error).
Task<void> Delay(std::chrono::steady_clock::duration duration, CancellationToken token);

// Runs `job` on a thread of its own and completes once it has ended, with its error if it threw;
// the awaiting executor's thread stays free meanwhile (long file work never holds up the core's
// thread). The job is destroyed before the waiter resumes, so whatever it held (an open file) is
// released by then. It must own or share everything it touches: a waiter destroyed first (its
// io_context gone) sets `abandoned` and leaves, and the job runs on to its end without touching
// anything of the waiter's, executor included. When `token` is cancelled first, the same happens at
// once and the waiter raises the cancellation error without waiting for the job (which may then
// still hold what it owns for a while).
Task<void> RunOffThread(std::function<void(const std::atomic<bool>& abandoned)> job,
                        CancellationToken token = CancellationToken::None());

// A gate with one permit (an async mutex with timed, cancellable waits). Waiters are served in order.
class AsyncGate {
 public:
  AsyncGate() = default;
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  // Takes the permit; raises the cancellation error when `token` is cancelled first.
  Task<void> Wait(CancellationToken token);
  // Takes the permit, or gives up after `limit` and yields false.
  Task<bool> Wait(std::chrono::steady_clock::duration limit, CancellationToken token);
  bool TryWait();
  void Release();
  [[nodiscard]] bool Available() const { return available_; }

 private:
  struct Waiter {
    explicit Waiter(const Executor& executor) : timer(executor, std::chrono::steady_clock::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  bool available_ = true;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Holds a gate's permit and releases it when destroyed.
class GatePermit {
 public:
  explicit GatePermit(AsyncGate& gate) : gate_(&gate) {}
  GatePermit(GatePermit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  GatePermit& operator=(GatePermit&&) = delete;
  GatePermit(const GatePermit&) = delete;
  GatePermit& operator=(const GatePermit&) = delete;
  ~GatePermit() {
    if (gate_) gate_->Release();
  }

 private:
  AsyncGate* gate_;
};

// Waits for the gate and returns a permit that releases it.
Task<GatePermit> Acquire(AsyncGate& gate, CancellationToken token);

namespace detail {
// Wakes coroutines parked on timers; each wake-up is posted, never run inline.
class Waiters {
 public:
  Task<void> Park(const CancellationToken& token);
  void WakeAll();

 private:
  std::vector<std::shared_ptr<boost::asio::steady_timer>> timers_;
};
}  // namespace detail

// A result that is set once and awaited by any number of waiters. Waiters resume on their own executor,
// never inline inside Set.
template <typename T>
class OneShot {
 public:
  bool TrySetValue(T value) {
    if (result_) return false;
    result_.emplace(std::in_place_index<0>, std::move(value));
    waiters_.WakeAll();
    return true;
  }
  bool TrySetException(std::exception_ptr error) {
    if (result_) return false;
    result_.emplace(std::in_place_index<1>, std::move(error));
    waiters_.WakeAll();
    return true;
  }
  [[nodiscard]] bool IsSet() const { return result_.has_value(); }

  Task<T> Wait(CancellationToken token) {
    while (!result_) co_await waiters_.Park(token);
    if (result_->index() == 1) std::rethrow_exception(std::get<1>(*result_));
    co_return std::get<0>(*result_);
  }

 private:
  std::optional<std::variant<T, std::exception_ptr>> result_;
  detail::Waiters waiters_;
};

// Counts the operations running inside an object, so that its disposal can wait until the last one has left:
// an operation that resumes after its object was freed reads freed memory. An operation enters first thing in
// its body and leaves when its frame ends.
class InFlight {
 public:
  class Scope {
   public:
    explicit Scope(InFlight& owner) : owner_(&owner) { ++owner.count_; }
    Scope(Scope&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Scope& operator=(Scope&&) = delete;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() {
      if (owner_ && --owner_->count_ == 0) owner_->waiters_.WakeAll();
    }

   private:
    InFlight* owner_;
  };

  [[nodiscard]] Scope Enter() { return Scope(*this); }
  [[nodiscard]] int Count() const { return count_; }
  // Waits until no operation is in flight.
  Task<void> Idle() {
    while (count_ > 0) co_await waiters_.Park(CancellationToken::None());
  }

 private:
  int count_ = 0;
  detail::Waiters waiters_;
};

// A timer whose ticks fall on a fixed grid from its creation. A wait that starts after one or more ticks
// were missed completes at once, and only once: missed ticks do not queue up.
class PeriodicTimer {
 public:
  PeriodicTimer(const Executor& executor, std::chrono::steady_clock::duration period);
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Yields true at the next tick, false once the timer was disposed; raises the cancellation error when
  // `token` is cancelled first.
  Task<bool> WaitForNextTick(CancellationToken token);
  void Dispose();

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_tick_;
  boost::asio::steady_timer timer_;
  bool disposed_ = false;
};

// A multicast "something changed" notification. Handlers run synchronously on the raising thread and must
// not call back into the object that raised it.
template <typename... Args>
class Event {
 public:
  using Handler = std::function<void(Args...)>;

 private:
  struct State {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Handler>>> handlers;
  };

 public:
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        Reset();
        owner_ = std::move(other.owner_);
        id_ = std::exchange(other.id_, 0);
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }
    void Reset() {
      if (auto state = owner_.lock()) {
        std::lock_guard lock(state->mutex);
        std::erase_if(state->handlers, [&](const auto& entry) { return entry.first == id_; });
      }
      owner_.reset();
      id_ = 0;
    }

   private:
    friend class Event;
    Subscription(std::weak_ptr<State> owner, std::uint64_t id)
        : owner_(std::move(owner)), id_(id) {}
    std::weak_ptr<State> owner_;
    std::uint64_t id_ = 0;
  };

  [[nodiscard]] Subscription Subscribe(Handler handler) {
    std::lock_guard lock(state_->mutex);
    const auto id = state_->next_id++;
    state_->handlers.emplace_back(id, std::make_shared<Handler>(std::move(handler)));
    return Subscription(state_, id);
  }

  void Raise(Args... args) const {
    std::vector<std::shared_ptr<Handler>> handlers;
    {
      std::lock_guard lock(state_->mutex);
      handlers.reserve(state_->handlers.size());
      for (const auto& entry : state_->handlers) handlers.push_back(entry.second);
    }
    for (const auto& handler : handlers) (*handler)(args...);
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using ChangedEvent = Event<>;

}  // namespace Velarn::Core
