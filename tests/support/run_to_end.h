// Runs a coroutine to completion on a single-threaded io_context, for tests of async code.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "core/base/async.h"

namespace Velarn::Testing {

template <typename T>
T RunToEnd(boost::asio::io_context& io, Velarn::Core::Task<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  io.restart();
  return future.get();
}

// Runs handlers of `io` until `done` holds, for at most `limit`; whether it holds. For a test that
// acts between two states of work that stays pending on `io`.
template <typename Done>
bool RunUntil(boost::asio::io_context& io, Done done,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace Velarn::Testing
