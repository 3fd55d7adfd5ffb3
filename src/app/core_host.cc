#include "app/core_host.h"

#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/core_runtime.h"
#include "core/endpoints/desktop_release.h"
#include "platform/desktop_platform.h"

namespace Velarn::App {

namespace asio = boost::asio;
using Core::Task;

CoreHost::Runtime::Runtime(std::unique_ptr<Core::IRemotePlatform> platform,
                           std::optional<std::string> state_directory, const Core::Timings& timings)
    : timings_(timings),
      platform_(std::move(platform)),
      agent_(std::make_unique<Core::AgentClient>(*platform_, std::move(state_directory), timings_)),
      work_(io_.get_executor()),
      thread_([this] { io_.run(); }) {}

CoreHost::Runtime::~Runtime() { Shutdown(std::chrono::seconds(10)); }

void CoreHost::Runtime::RunOnWorker(std::function<void()> job) {
  {
    std::lock_guard lock(workers_->mutex);
    // Counted before the thread starts, so a Shutdown that follows at once cannot see zero and
    // miss the job.
    ++workers_->running;
  }
  // One thread per job: the jobs are rare (a keyring read or write) and one that hangs must not hold up
  // the others. The thread owns what it needs, so Shutdown may leave it behind.
  std::thread([workers = workers_, job = std::move(job)] {
    try {
      job();
    } catch (...) {
      // A job reports its own failures; nothing may escape a thread.
    }
    std::lock_guard lock(workers->mutex);
    if (--workers->running == 0) workers->idle.notify_all();
  }).detach();
}

bool CoreHost::Runtime::Shutdown(std::chrono::milliseconds limit) {
  // The destructor calls this again after an explicit Shutdown; the repeat does nothing.
  if (stopped_) return true;
  stopped_ = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Shared with the handler, which may still run after the wait below has given up. The handler
  // ignores the exception, so a session that ends with a failure still counts as ended.
  auto ended = std::make_shared<std::promise<void>>();
  auto future = ended->get_future();
  asio::co_spawn(io_, agent_->DisposeAsync(), [ended](const std::exception_ptr&) { ended->set_value(); });
  bool clean = future.wait_until(deadline) == std::future_status::ready;
  {
    std::unique_lock lock(workers_->mutex);
    // Uses what is left of the same deadline: with a limit of 10 s and 7 s spent on the session,
    // the jobs get 3 s. The wait stands before && so that it runs even when the session timed out.
    clean = workers_->idle.wait_until(lock, deadline, [this] { return workers_->running == 0; }) && clean;
  }
  work_.reset();
  io_.stop();
  thread_.join();
  return clean;
}

CoreHost::CoreHost() : CoreHost(std::make_unique<Core::DesktopPlatform>()) {}

CoreHost::CoreHost(std::unique_ptr<Core::IRemotePlatform> platform,
                   std::optional<std::string> state_directory, const Core::Timings& timings)
    : runtime_(
          std::make_unique<Runtime>(std::move(platform), std::move(state_directory), timings)) {}

CoreHost::~CoreHost() = default;

Core::AgentClient& CoreHost::Agent() { return runtime_->Agent(); }

CoreHost::Line CoreHost::StatusLine() const {
  const Core::AgentSnapshot snapshot = runtime_->Agent().Snapshot();
  return {snapshot.Connected, snapshot.Status};
}

void CoreHost::Disconnect(std::function<void(std::exception_ptr)> done) {
  asio::co_spawn(runtime_->Executor(), runtime_->Agent().Disconnect(),
                 [done = std::move(done)](const std::exception_ptr& error) { done(error); });
}

std::function<void()> CoreHost::CheckRelease(
    std::string relay, std::function<void(std::optional<std::string>, std::exception_ptr)> done) {
  // Held by both the completion handler and the returned function, so the caller may keep that
  // function after the check has ended.
  auto source = std::make_shared<Core::CancellationSource>();
  auto check = [](std::string address, Core::CancellationToken token) -> Task<std::optional<std::string>> {
    auto result = co_await Core::DesktopRelease::Check(std::nullopt, std::move(address), std::move(token));
    co_return result;
  };
  asio::co_spawn(runtime_->Executor(), check(std::move(relay), source->Token()),
                 [done = std::move(done), source](const std::exception_ptr& error,
                                                  std::optional<std::string> version) {
                   done(error ? std::nullopt : std::move(version), error);
                 });
  return [source] { source->Cancel(); };
}

void CoreHost::RunOnWorker(std::function<void()> job) { runtime_->RunOnWorker(std::move(job)); }

bool CoreHost::Shutdown(std::chrono::milliseconds limit) { return runtime_->Shutdown(limit); }

}  // namespace Velarn::App
