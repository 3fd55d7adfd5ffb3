#include "core/base/async.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace Velarn::Core {

namespace asio = boost::asio;

void ThrowCancelled(const CancellationToken& token) {
  if (token.IsTimedOut()) throw TimeoutError();
  throw OperationCanceledError();
}

Task<void> Delay(std::chrono::steady_clock::duration duration, CancellationToken token) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await Await(token, [&](auto completion) { return timer.async_wait(completion); });
}

Task<void> RunOffThread(std::function<void(const std::atomic<bool>& abandoned)> job,
                        CancellationToken token) {
  struct Shared {
    std::atomic<bool> abandoned = false;
    std::atomic<bool> ended = false;
    std::exception_ptr failure;  // written by the job's thread before `ended`
  };
  auto shared = std::make_shared<Shared>();
  // The job's thread tells of its end through an eventfd: a write to a descriptor of its own, never a call
  // into the executor, which may be gone by then.
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) throw IoError(std::string("An event descriptor cannot be made: ") + std::strerror(errno));
  asio::posix::stream_descriptor wake(co_await asio::this_coro::executor, wake_fd);
  const int signal_fd = ::fcntl(wake_fd, F_DUPFD_CLOEXEC, 0);
  if (signal_fd < 0) throw IoError(std::string("An event descriptor cannot be made: ") + std::strerror(errno));
  try {
    std::thread([shared, signal_fd, job = std::move(job)]() mutable {
      try {
        // Abandoned before it began (its waiter left, or the process is ending): nothing to do.
        if (!shared->abandoned.load()) job(shared->abandoned);
      } catch (...) {
        shared->failure = std::current_exception();
      }
      job = nullptr;
      shared->ended.store(true, std::memory_order_release);
      const std::uint64_t one = 1;
      while (::write(signal_fd, &one, sizeof one) < 0 && errno == EINTR) {
      }
      ::close(signal_fd);
    }).detach();
  } catch (...) {
    ::close(signal_fd);
    throw;
  }
  struct Abandon {
    Shared& shared;
    ~Abandon() { shared.abandoned = true; }
  } abandon{*shared};
  // Told on the cancelling thread, so that the job stops at its next step even before the waiter
  // leaves.
  const auto told = token.Register([shared] { shared->abandoned = true; });
  // The end is always heard through the executor, even of a job that ended at once: whatever was
  // queued on the executor before it comes first, as it would for a job that takes its time.
  do {
    co_await Await(token, [&](auto completion) {
      return wake.async_wait(asio::posix::stream_descriptor::wait_read, completion);
    });
  } while (!shared->ended.load(std::memory_order_acquire));
  if (shared->failure) std::rethrow_exception(shared->failure);
}

Task<void> AsyncGate::Wait(CancellationToken token) {
  token.ThrowIfCancellationRequested();
  if (available_ && waiters_.empty()) {
    available_ = false;
    co_return;
  }
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiters_.push_back(waiter);
  try {
    co_await Await(token, [&](auto completion) { return waiter->timer.async_wait(completion); });
  } catch (const boost::system::system_error&) {
    // Woken by Release: the timer's cancellation is the wake-up signal.
  } catch (const OperationCanceledError&) {
    if (!waiter->granted) {
      std::erase(waiters_, waiter);
      throw;
    }
    // Granted before the cancellation could take effect: the permit is ours.
  }
  if (!waiter->granted) {
    std::erase(waiters_, waiter);
    ThrowCancelled(token);
  }
}

Task<bool> AsyncGate::Wait(std::chrono::steady_clock::duration limit, CancellationToken token) {
  // The limit acts as a cancellation of a linked source, so the caller's own token still tells the
  // two cases apart: if it was cancelled the error goes on, otherwise the limit ran out and the
  // answer is false.
  auto limited = CancellationSource::CreateLinked({token});
  limited.CancelAfter(co_await asio::this_coro::executor, limit);
  try {
    co_await Wait(limited.Token());
    co_return true;
  } catch (const OperationCanceledError&) {
    if (token.IsCancellationRequested()) throw;
    co_return false;
  }
}

bool AsyncGate::TryWait() {
  if (!available_ || !waiters_.empty()) return false;
  available_ = false;
  return true;
}

// With waiters queued, the permit goes straight to the first one and available_ stays false, so
// nobody can take it before that coroutine resumes.
void AsyncGate::Release() {
  if (!waiters_.empty()) {
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
    return;
  }
  available_ = true;
}

Task<GatePermit> Acquire(AsyncGate& gate, CancellationToken token) {
  co_await gate.Wait(token);
  co_return GatePermit(gate);
}

namespace detail {

// Returning means only that a wake-up came; OneShot::Wait and InFlight::Idle therefore loop on
// their condition. The shared pointer held here keeps the timer alive after WakeAll has cleared
// the list.
Task<void> Waiters::Park(const CancellationToken& token) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    std::chrono::steady_clock::time_point::max());
  timers_.push_back(timer);
  try {
    co_await Await(token, [&](auto completion) { return timer->async_wait(completion); });
  } catch (const boost::system::system_error&) {
    // Woken by WakeAll.
  } catch (...) {
    std::erase(timers_, timer);
    throw;
  }
  std::erase(timers_, timer);
}

void Waiters::WakeAll() {
  // Cancelling a timer posts its handler, so waiters resume later, not inside this call.
  for (const auto& timer : timers_) timer->cancel();
  timers_.clear();
}

}  // namespace detail

PeriodicTimer::PeriodicTimer(const Executor& executor, std::chrono::steady_clock::duration period)
    : period_(period), next_tick_(std::chrono::steady_clock::now() + period), timer_(executor) {}

Task<bool> PeriodicTimer::WaitForNextTick(CancellationToken token) {
  token.ThrowIfCancellationRequested();
  if (disposed_) co_return false;
  auto now = std::chrono::steady_clock::now();
  if (now < next_tick_) {
    timer_.expires_at(next_tick_);
    try {
      co_await Await(token, [&](auto completion) { return timer_.async_wait(completion); });
    } catch (const boost::system::system_error&) {
      // Dispose sets disposed_ before it cancels the timer, so an aborted wait then ends in a
      // quiet false; other timer errors go on.
      if (!disposed_) throw;
    }
    if (disposed_) co_return false;
    now = std::chrono::steady_clock::now();
  }
  // Move to the first grid point after now: any ticks missed meanwhile collapse into this one.
  const auto behind = (now - next_tick_) / period_;
  // With a 10 s period, next_tick_ at 10 s and now at 37 s, behind is 2 and next_tick_ moves by 30
  // s to 40 s; a wake-up right at 10 s gives 0 and moves it to 20 s. period_ is the divisor, so it
  // must not be zero.
  next_tick_ += period_ * (behind + 1);
  co_return true;
}

void PeriodicTimer::Dispose() {
  disposed_ = true;
  timer_.cancel();
}

}  // namespace Velarn::Core
