// An io_context on a thread of its own, as the program runs the core: benchmarks start one for the host
// session and one for the viewer session, and wait here for what they start on them.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/base/async.h"
#include "core/wire/message.h"
#include "core/wire/shared_constants.h"

namespace Velarn::Bench {

class CoreThread {
 public:
  CoreThread() : thread_([this] { io_.run(); }) {}
  ~CoreThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  CoreThread(const CoreThread&) = delete;
  CoreThread& operator=(const CoreThread&) = delete;

  boost::asio::io_context& Context() { return io_; }

  // Runs `task` on the thread and returns its result, rethrowing its error.
  template <typename T>
  T Run(Core::Task<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      throw std::runtime_error("an operation of the benchmark did not complete");
    }
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// Polls `done` until it holds; false after `limit`.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A viewer's join for device `id` with `secret`.
inline Core::Message JoinMessage(std::string id, std::string secret, bool control) {
  Core::Message join;
  join.Kind = std::string(Core::Shared::kKindJoin);
  join.Id = std::move(id);
  join.Secret = std::move(secret);
  join.Name = "Bench viewer";
  join.Control = control;
  join.Token = "operator-token";
  return join;
}

}  // namespace Velarn::Bench
