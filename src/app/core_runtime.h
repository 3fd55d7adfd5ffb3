// The Asio side of CoreHost, for the translation units that run coroutines on the core's executor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/core_host.h"
#include "core/base/async.h"
#include "core/host/agent_client.h"
#include "core/host/remote_platform.h"

namespace Velarn::App {

class CoreHost::Runtime {
 public:
  Runtime(std::unique_ptr<Core::IRemotePlatform> platform,
          std::optional<std::string> state_directory, const Core::Timings& timings);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  [[nodiscard]] Core::Executor Executor() { return io_.get_executor(); }
  Core::AgentClient& Agent() { return *agent_; }
  // The time limits of the host session and of the web requests made for the page.
  [[nodiscard]] const Core::Timings& Timings() const { return timings_; }
  void RunOnWorker(std::function<void()> job);
  bool Shutdown(std::chrono::milliseconds limit);

 private:
  struct Workers {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
  };

  // Destroyed in reverse: the io_context (and any coroutine frame it still holds) goes while the host
  // session and the platform it refers to are alive.
  const Core::Timings timings_;
  std::unique_ptr<Core::IRemotePlatform> platform_;
  std::unique_ptr<Core::AgentClient> agent_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace Velarn::App
