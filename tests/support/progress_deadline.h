// A time limit for long work in tests: it counts from the last change of a progress value, so a slow machine
// that keeps moving never runs into it, while work that stalls still does.
#pragma once

#include <chrono>
#include <cstdint>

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

}  // namespace Velarn::Testing
