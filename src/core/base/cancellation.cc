/*
 * Spreads cancellation through one shared state that a source, its tokens and its registrations
 * hold by shared_ptr. Tokens read two atomic flags without locking, while the mutex guards
 * callbacks, links and the timer. Cancelling sets the flags once, then drains the callbacks in
 * order of registration. A linked source registers a callback on each parent, and a time limit is
 * a timer whose handler cancels the same state.
 */
#include "core/base/cancellation.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/errors.h"

namespace Velarn::Core {
namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> timed_out{false};
  // Ids start at 1, so 0 can mean that no callback is running.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback being run by Cancel(), so that unregistering it from another thread can wait for it.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable_any running_done;
  std::vector<CancellationRegistration> links;  // registrations on parent tokens
  std::shared_ptr<boost::asio::steady_timer> timer;

  // Only the first call has an effect; a later one cannot change the recorded cause.
  void Cancel(bool by_timeout) {
    std::unique_lock lock(mutex);
    if (cancelled.load()) return;
    // Stored before cancelled, so a thread that sees cancelled without the lock also sees the
    // right cause.
    timed_out.store(by_timeout);
    cancelled.store(true);
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto callback = std::move(it->second);
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      callbacks.erase(it);
      // Callbacks run unlocked because they may register, unregister or cancel on this same state,
      // which would deadlock on the mutex.
      lock.unlock();
      callback();
      lock.lock();
      running_id = 0;
      running_done.notify_all();
    }
  }
};

}  // namespace detail

using detail::CancelState;

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
  if (this != &other) {
    Unregister();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancellationRegistration::~CancellationRegistration() { Unregister(); }

void CancellationRegistration::Unregister() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  // A failed erase means the callback was already taken out. If it is running on another thread,
  // wait for it; a callback that removes its own registration would wait for itself.
  if (state_->callbacks.erase(id_) == 0 && state_->running_id == id_ &&
      state_->running_thread != std::this_thread::get_id()) {
    // Any other id ends the wait, since Cancel() may reach the next callback before this thread
    // wakes.
    state_->running_done.wait(lock, [&] { return state_->running_id != id_; });
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

bool CancellationToken::IsCancellationRequested() const { return state_ && state_->cancelled.load(); }

bool CancellationToken::IsTimedOut() const { return state_ && state_->timed_out.load(); }

void CancellationToken::ThrowIfCancellationRequested() const {
  if (!IsCancellationRequested()) return;
  if (IsTimedOut()) throw TimeoutError();
  throw OperationCanceledError();
}

CancellationRegistration CancellationToken::Register(std::function<void()> callback) const {
  if (!state_) return {};
  std::unique_lock lock(state_->mutex);
  // Cancel() sets the flag under the same mutex, so a callback is either stored before the drain
  // ends or sees the flag here.
  if (state_->cancelled.load()) {
    lock.unlock();
    callback();
    return {};
  }
  const auto id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return {state_, id};
}

CancellationSource::CancellationSource() : state_(std::make_shared<CancelState>()) {}

CancellationSource CancellationSource::CreateLinked(std::initializer_list<CancellationToken> tokens) {
  CancellationSource source;
  // The parent's callback holds the child weakly, so a link does not keep an abandoned child
  // alive.
  std::weak_ptr<CancelState> weak = source.state_;
  for (const auto& token : tokens) {
    // A parent's time-out reaches the child as a time-out too.
    auto registration = token.Register([weak, token] {
      if (auto state = weak.lock()) state->Cancel(token.IsTimedOut());
    });
    // Locked only after Register(), which for a cancelled parent runs the callback at once, and
    // that takes this mutex.
    std::lock_guard lock(source.state_->mutex);
    source.state_->links.push_back(std::move(registration));
  }
  return source;
}

CancellationSource& CancellationSource::operator=(CancellationSource&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancellationSource::~CancellationSource() { Release(); }

void CancellationSource::Release() {
  if (!state_) return;
  std::vector<CancellationRegistration> links;
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard lock(state_->mutex);
    // Clearing a link can wait for a parent's callback that is itself waiting for this mutex, so
    // the links are moved out first.
    links.swap(state_->links);
    timer = std::move(state_->timer);
  }
  links.clear();  // unregister from parents outside our own lock
  if (timer) {
    // The timer belongs to its executor's thread; cancel it there.
    boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  state_.reset();
}

CancellationToken CancellationSource::Token() const { return CancellationToken(state_); }

bool CancellationSource::IsCancellationRequested() const { return state_ && state_->cancelled.load(); }

void CancellationSource::Cancel() {
  if (state_) state_->Cancel(false);
}

void CancellationSource::CancelAfter(const boost::asio::any_io_executor& executor,
                                     std::chrono::steady_clock::duration delay) {
  if (!state_) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, delay);
  std::weak_ptr<CancelState> weak = state_;
  timer->async_wait([weak](const boost::system::error_code& ec) {
    // An error means the wait was cut short, as when the timer was cancelled, so no time limit has
    // passed.
    if (ec) return;
    if (auto state = weak.lock()) state->Cancel(true);
  });
  std::shared_ptr<boost::asio::steady_timer> old;
  {
    std::lock_guard lock(state_->mutex);
    old = std::exchange(state_->timer, timer);
  }
  if (old) boost::asio::post(old->get_executor(), [old] { old->cancel(); });
}

}  // namespace Velarn::Core
