// Bounded waits for tests: a condition polled until it holds or a limit passes, from the test's own thread or
// as a coroutine on the executor. The "while moving" forms are for long work: their limit counts from the last
// change of a progress value, so a slow machine that keeps moving never runs into it, while work that stalls
// still does.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "core/base/async.h"

namespace Velarn::Testing {

class ProgressDeadline {
 public:
  explicit ProgressDeadline(std::chrono::milliseconds stall, std::int64_t progress = 0)
      : stall_(stall), last_(progress), until_(std::chrono::steady_clock::now() + stall) {}

  // Whether nothing moved for the whole stall limit, given the progress value now.
  bool Expired(std::int64_t progress) {
    const auto now = std::chrono::steady_clock::now();
    if (progress != last_) {
      last_ = progress;
      until_ = now + stall_;
    }
    return now > until_;
  }

 private:
  std::chrono::milliseconds stall_;
  std::int64_t last_;
  std::chrono::steady_clock::time_point until_;
};

// Polls a thread-safe condition from the test thread.
template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  ProgressDeadline deadline(limit);
  while (!done()) {
    if (deadline.Expired(0)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <typename Done, typename Progress>
bool EventuallyWhileMoving(Done done, Progress progress, std::chrono::milliseconds stall = std::chrono::seconds(20)) {
  ProgressDeadline deadline(stall, progress());
  while (!done()) {
    if (deadline.Expired(progress())) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Polls a condition on the executor.
template <typename Done>
Core::Task<bool> WaitFor(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  ProgressDeadline deadline(limit);
  while (!done()) {
    if (deadline.Expired(0)) co_return false;
    co_await Core::Delay(std::chrono::milliseconds(1), Core::CancellationToken::None());
  }
  co_return true;
}

template <typename Done, typename Progress>
Core::Task<bool> WaitWhileMoving(Done done, Progress progress,
                                 std::chrono::milliseconds stall = std::chrono::seconds(10)) {
  ProgressDeadline deadline(stall, progress());
  while (!done()) {
    if (deadline.Expired(progress())) co_return false;
    co_await Core::Delay(std::chrono::milliseconds(1), Core::CancellationToken::None());
  }
  co_return true;
}

}  // namespace Velarn::Testing
