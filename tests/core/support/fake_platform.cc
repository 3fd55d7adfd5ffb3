/*
 * Records each platform call with its time and answers from settings that a test can change while
 * the session runs. One mutex guards the records and the settings alike, and it is never held
 * across a co_await: the coroutines copy what they need in a short scope, then wait or throw.
 */
#include "core/support/fake_platform.h"

#include "core/base/errors.h"

namespace Velarn::Testing {

using Core::CancellationToken;
using Core::Frame;
using Core::Task;

void FakePlatform::FailPrepare(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  prepare_error_ = std::move(message);
}

void FakePlatform::FailStop(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  stop_error_ = std::move(message);
}

void FakePlatform::QueueFrames(std::vector<std::optional<Frame>> frames) {
  std::lock_guard lock(mutex_);
  for (auto& frame : frames) queued_.push_back(std::move(frame));
}

// An empty optional makes captures yield no frame once the queue has run out.
void FakePlatform::SetSteadyFrame(std::optional<Frame> frame) {
  std::lock_guard lock(mutex_);
  steady_frame_ = std::move(frame);
}

void FakePlatform::SetCaptureDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  capture_delay_ = delay;
}

void FakePlatform::HoldPrepare(bool hold) {
  std::lock_guard lock(mutex_);
  prepare_held_ = hold;
}

std::vector<FakePlatform::Call> FakePlatform::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakePlatform::Count(const std::string& what) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& call : calls_) count += call.what == what ? 1 : 0;
  return count;
}

int FakePlatform::MostConcurrentCaptures() const {
  std::lock_guard lock(mutex_);
  return most_capturing_;
}

void FakePlatform::Record(Call call) {
  std::lock_guard lock(mutex_);
  // Stamped under the lock, so the times never decrease along the list.
  call.at = std::chrono::steady_clock::now();
  calls_.push_back(std::move(call));
}

// The call is recorded before the wait, so a test can see that Prepare has begun while it is still
// held. The error is read only afterwards, so one set during the hold still takes effect.
Task<void> FakePlatform::Prepare(bool control, CancellationToken) {
  Record({.what = "prepare", .control = control});
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!prepare_held_) break;
    }
    co_await Core::Delay(std::chrono::milliseconds(1), CancellationToken::None());
  }
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    error = prepare_error_;
  }
  if (error) throw Core::InvalidOperationError(*error);
  co_return;
}

// The frame is taken before the delay, so a capture cancelled while waiting has still used up its
// queued frame.
Task<std::optional<Frame>> FakePlatform::Capture(CancellationToken token) {
  Record({.what = "capture"});
  std::optional<Frame> frame;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    // If a second capture starts while one is waiting, capturing_ goes from 1 to 2 and the maximum
    // stays 2 after both have ended.
    most_capturing_ = std::max(most_capturing_, ++capturing_);
    delay = capture_delay_;
    if (!queued_.empty()) {
      frame = std::move(queued_.front());
      queued_.pop_front();
    } else {
      frame = steady_frame_;
    }
  }
  try {
    if (delay.count() > 0) co_await Core::Delay(delay, token);
  } catch (...) {
    // A cancelled delay throws; without this decrement the capture would count as running for good
    // and inflate later maxima.
    std::lock_guard lock(mutex_);
    --capturing_;
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    --capturing_;
  }
  co_return frame;
}

Task<void> FakePlatform::Input(Core::Message message, CancellationToken) {
  Record({.what = "input", .input = std::move(message)});
  co_return;
}

// Recorded before the error is thrown, so Count("stop") includes stops that failed. The error
// stays set for later calls until FailStop clears it.
Task<void> FakePlatform::Stop() {
  Record({.what = "stop"});
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    error = stop_error_;
  }
  if (error) throw Core::IoError(*error);
  co_return;
}

}  // namespace Velarn::Testing
