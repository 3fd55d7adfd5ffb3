// Starting the tools off the core's thread: what a started child becomes when nobody takes it, and what
// the coroutine that asked for it receives.
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "core/base/errors.h"
#include "support/run_to_end.h"

namespace Velarn::Core {
namespace {

// True only when the child is both dead and reaped, since signal 0 still finds a process that has
// ended but has not been waited for.
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST(SpawnerTest, StartsProgramsForCoroutinesAndTheirExitCodesComeBack) {
  boost::asio::io_context io;
  Spawner spawner;
  // The coroutine uses the captures of this lambda, so the lambda is kept in a named variable that
  // outlives the run.
  const auto both = [&]() -> Task<std::pair<int, int>> {
    const ChildProcess::Options none{};
    const std::vector<std::string> succeed = {"-c", "exit 0"};
    const std::vector<std::string> fail = {"-c", "exit 7"};
    auto ok = co_await spawner.Start("/bin/sh", succeed, none);
    // The second program is started before the first is waited for, so each exit code has to come
    // back through its own child: 0 from the first and 7 from the second.
    auto failing = co_await spawner.Start("/bin/sh", fail, none);
    const CancellationToken token;
    const int first = co_await RunToExit(*ok, token);
    const int second = co_await RunToExit(*failing, token);
    co_return std::pair(first, second);
  };
  EXPECT_EQ(Testing::RunToEnd(io, both()), std::pair(0, 7));
}

TEST(SpawnerTest, AProgramThatCannotStartIsTheStartErrorOfTheCoroutine) {
  boost::asio::io_context io;
  Spawner spawner;
  const ChildProcess::Options none{};
  EXPECT_THROW(Testing::RunToEnd(io, spawner.Start("/no/such/program", {}, none)), IoError);
}

TEST(SpawnerTest, AStartedChildThatNobodyTakesIsKilledAndReaped) {
  pid_t pid = 0;
  {
    // Sleeping for 60 seconds, the child cannot end by itself before the check after the block.
    const auto started = ChildProcess::Spawn("/bin/sleep", {"60"}, {.pipe_stdout = true});
    pid = started.Pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(Gone(pid));
  }
  // Nothing waits in between: leaving the block must itself have killed and reaped the child.
  EXPECT_TRUE(Gone(pid));
}

}  // namespace
}  // namespace Velarn::Core
