// The fixture of host-session tests: an AgentClient on its own core thread against the relay double
// with its host side, a fake platform, shrunk timings and a private state directory.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>

#include "core/host/agent_client.h"
#include "core/support/fake_platform.h"
#include "support/relay/relay_double.h"
#include "support/relay/relay_service.h"
#include "support/tls/test_pki.h"

namespace Velarn::Testing {

// How late the core thread ran: a timer on it that wakes every few milliseconds records how late each wake-up
// came. A wait on that thread ends late by no more than that, so a bound on the timing of a wait adds what was
// measured over the same stretch instead of guessing how busy the machine is.
class LatenessProbe {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LatenessProbe(boost::asio::io_context& io) {
    boost::asio::co_spawn(io, Run(state_), boost::asio::detached);
  }
  LatenessProbe(const LatenessProbe&) = delete;
  LatenessProbe& operator=(const LatenessProbe&) = delete;
  ~LatenessProbe() { state_->stop = true; }

  // The latest wake-up between `from` and `to`, the first one after `to` included.
  [[nodiscard]] Clock::duration Worst(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(state_->mutex);
    Clock::duration worst{0};
    for (const auto& [at, late] : state_->wakes) {
      if (at < from) continue;
      worst = std::max(worst, late);
      if (at > to) break;
    }
    return worst;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, Clock::duration>> wakes;
    std::atomic<bool> stop = false;
  };
  static Core::Task<void> Run(std::shared_ptr<State> state) {
    constexpr auto kStep = std::chrono::milliseconds(2);
    while (!state->stop) {
      const auto due = Clock::now() + kStep;
      co_await Core::Delay(kStep, Core::CancellationToken::None());
      const auto now = Clock::now();
      std::lock_guard lock(state->mutex);
      state->wakes.emplace_back(now, now - due);
    }
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Production figures shrunk about fifty-fold, keeping their ratios where tests compare them.
Core::Timings FastTimings();

class HostFixture : public ::testing::Test {
 protected:
  explicit HostFixture(Core::Timings timings = FastTimings());
  ~HostFixture() override;

  // Runs `task` on the core thread and returns its result (rethrowing its error).
  template <typename T>
  T Run(Core::Task<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not complete";
      throw std::runtime_error("operation did not complete");
    }
    return future.get();
  }

  // Answers the join request that the agent shows now, as its owner would: with the shown id and
  // control wish.
  void Decide(bool accept);

  // Waits until `done` holds for the agent's state; false after `limit`.
  bool WaitFor(const std::function<bool(const Core::AgentSnapshot&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until some state seen at a Changed (also a passing one) satisfied `done`.
  bool WaitSeen(const std::function<bool(const Core::AgentSnapshot&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Every state seen at a Changed, in order.
  std::vector<Core::AgentSnapshot> History();
  // The same, each with the moment of its Changed.
  struct Seen {
    std::chrono::steady_clock::time_point at;
    Core::AgentSnapshot state;
  };
  std::vector<Seen> Timeline();

  // A new agent with the current timings_ (for a test that changes them).
  void Recreate();
  // A new agent on `platform` in place of the fake one (for a test of a real platform).
  void UsePlatform(std::unique_ptr<Core::IRemotePlatform> platform);
  // Connects to the relay double and waits for the registration to be confirmed.
  void ConnectAndRegister(const std::string& name = "Desk");
  [[nodiscard]] std::string StateDirectory() const { return dir_.Path() + "/devices"; }
  [[nodiscard]] std::string StatePath() const;

  Core::Timings timings_;
  TempDir dir_;
  RelayDouble relay_;
  RelayService service_{relay_};
  FakePlatform platform_;
  // The platform that UsePlatform gave, which the agent then uses; it outlives the agent.
  std::unique_ptr<Core::IRemotePlatform> other_platform_;
  boost::asio::io_context io_;
  std::unique_ptr<Core::AgentClient> agent_;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread core_;
  // Recursive: a WaitFor condition may read History().
  std::recursive_mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Core::AgentSnapshot> history_;
  std::vector<std::chrono::steady_clock::time_point> history_times_;
  Core::ChangedEvent::Subscription subscription_;
};

}  // namespace Velarn::Testing
