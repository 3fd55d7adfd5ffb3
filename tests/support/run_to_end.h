// Runs a coroutine to completion on a single-threaded io_context, for tests of async code.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base/async.h"

namespace Velarn::Testing {

template <typename T>
T RunToEnd(boost::asio::io_context& io, Velarn::Core::Task<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  io.restart();
  return future.get();
}

}  // namespace Velarn::Testing
