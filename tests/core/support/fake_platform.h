// A desktop platform for host tests: it records every call, serves scripted frames and fails on
// request. Calls arrive on the core thread; the test reads the records from its own, hence the
// lock.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/host/remote_platform.h"

namespace Velarn::Testing {

class FakePlatform final : public Core::IRemotePlatform {
 public:
  struct Call {
    std::string what;  // "prepare", "capture", "input", "stop"
    bool control = false;
    Core::Message input;
    std::chrono::steady_clock::time_point at;
  };

  bool can_host = true;
  bool can_control = true;
  std::string description = "Fake desktop";

  // Set before the calls they affect (under the lock when the session already runs).
  void FailPrepare(std::optional<std::string> message);
  void FailStop(std::optional<std::string> message);
  // Frames that the next captures yield, in order; afterwards every capture yields `steady_frame`.
  void QueueFrames(std::vector<std::optional<Core::Frame>> frames);
  void SetSteadyFrame(std::optional<Core::Frame> frame);
  void SetCaptureDelay(std::chrono::milliseconds delay);
  // While held, Prepare waits until it is let go, whatever its token says (a platform that takes its time).
  void HoldPrepare(bool hold);

  [[nodiscard]] std::vector<Call> Calls() const;
  [[nodiscard]] std::size_t Count(const std::string& what) const;
  // The most captures that ever ran at the same time.
  [[nodiscard]] int MostConcurrentCaptures() const;

  [[nodiscard]] bool CanHost() const override { return can_host; }
  [[nodiscard]] bool CanControl() const override { return can_control; }
  [[nodiscard]] std::string Description() const override { return description; }
  Core::Task<void> Prepare(bool control, Core::CancellationToken token) override;
  Core::Task<std::optional<Core::Frame>> Capture(Core::CancellationToken token) override;
  Core::Task<void> Input(Core::Message message, Core::CancellationToken token) override;
  Core::Task<void> Stop() override;

 private:
  void Record(Call call);

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<std::string> prepare_error_;
  std::optional<std::string> stop_error_;
  std::deque<std::optional<Core::Frame>> queued_;
  std::optional<Core::Frame> steady_frame_ = Core::Frame(1000, 0xAB);
  std::chrono::milliseconds capture_delay_{0};
  bool prepare_held_ = false;
  int capturing_ = 0;
  int most_capturing_ = 0;
};

}  // namespace Velarn::Testing
