// The fixture of host-session tests: an AgentClient on its own core thread against the relay double
// with its host side, a fake platform, shrunk timings and a private state directory.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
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

  // A new agent with the current timings_ (for a test that changes them).
  void Recreate();
  // Connects to the relay double and waits for the registration to be confirmed.
  void ConnectAndRegister(const std::string& name = "Desk");
  [[nodiscard]] std::string StateDirectory() const { return dir_.Path() + "/devices"; }
  [[nodiscard]] std::string StatePath() const;

  Core::Timings timings_;
  TempDir dir_;
  RelayDouble relay_;
  RelayService service_{relay_};
  FakePlatform platform_;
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
  Core::ChangedEvent::Subscription subscription_;
};

}  // namespace Velarn::Testing
