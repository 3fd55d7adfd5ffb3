#include "core/base/async.h"

#include <gtest/gtest.h>

#include "support/run_to_end.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace Velarn::Core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Testing::RunToEnd;

TEST(CancellationTest, LinkedSourceFollowsEveryParentButNotTheOtherWay) {
  CancellationSource parent_a;
  CancellationSource parent_b;
  auto child = CancellationSource::CreateLinked({parent_a.Token(), parent_b.Token()});
  child.Cancel();
  EXPECT_FALSE(parent_a.IsCancellationRequested());

  auto child2 = CancellationSource::CreateLinked({parent_a.Token(), parent_b.Token()});
  parent_b.Cancel();
  EXPECT_TRUE(child2.IsCancellationRequested());
  EXPECT_FALSE(child2.Token().IsTimedOut());
}

TEST(CancellationTest, RegisterOnCancelledTokenRunsAtOnceAndUnregisterStopsLaterCalls) {
  CancellationSource source;
  int calls = 0;
  {
    auto registration = source.Token().Register([&] { ++calls; });
  }
  source.Cancel();
  EXPECT_EQ(calls, 0);
  auto late = source.Token().Register([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(source.Token().ThrowIfCancellationRequested(), OperationCanceledError);
}

TEST(CancellationTest, NoneTokenIsNeverCancelled) {
  auto token = CancellationToken::None();
  EXPECT_FALSE(token.CanBeCanceled());
  EXPECT_NO_THROW(token.ThrowIfCancellationRequested());
}

TEST(AwaitTest, ACancellationThatArrivesAfterTheOperationCompletedTouchesNothing) {
  // The timer's completion is queued first, the token's cancellation right behind it; the coroutine ends
  // (and its timer goes) before the cancellation runs.
  asio::io_context io;
  CancellationSource source;
  asio::steady_timer* pending = nullptr;
  auto waiter = [&]() -> Task<void> {
    asio::steady_timer timer(io, Clock::time_point::max());
    pending = &timer;
    try {
      co_await Await(source.Token(), [&](auto completion) { return timer.async_wait(completion); });
    } catch (const OperationCanceledError&) {
      // The token was cancelled by the time the aborted wait resumed.
    }
    pending = nullptr;
  };
  auto done = asio::co_spawn(io, waiter(), asio::use_future);
  asio::post(io, [&] {
    pending->cancel();
    source.Cancel();
  });
  io.run();
  EXPECT_NO_THROW(done.get());
}

TEST(CancellationTest, CancelAfterIsATimeOutAndReachesLinkedChildrenAsOne) {
  asio::io_context io;
  CancellationSource source;
  auto child = CancellationSource::CreateLinked({source.Token()});
  source.CancelAfter(io.get_executor(), 10ms);
  io.run();
  EXPECT_TRUE(source.Token().IsTimedOut());
  EXPECT_TRUE(child.Token().IsTimedOut());
  EXPECT_THROW(child.Token().ThrowIfCancellationRequested(), TimeoutError);
}

TEST(CancellationTest, CancelFromAnotherThreadWakesAwaitingTimer) {
  asio::io_context io;
  CancellationSource source;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    source.Cancel();
  });
  EXPECT_THROW(RunToEnd(io, Delay(10s, source.Token())), OperationCanceledError);
  canceller.join();
}

TEST(AsyncGateTest, SecondWaiterGetsThePermitOnRelease) {
  asio::io_context io;
  AsyncGate gate;
  std::vector<int> order;
  auto holder = [&]() -> Task<void> {
    co_await gate.Wait(CancellationToken::None());
    order.push_back(1);
    co_await Delay(20ms, CancellationToken::None());
    order.push_back(2);
    gate.Release();
  };
  auto waiter = [&]() -> Task<void> {
    auto permit = co_await Acquire(gate, CancellationToken::None());
    order.push_back(3);
  };
  asio::co_spawn(io, holder(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(gate.Available());
}

TEST(AsyncGateTest, TimedWaitGivesUpWithoutTakingThePermit) {
  asio::io_context io;
  AsyncGate gate;
  ASSERT_TRUE(gate.TryWait());
  const auto start = Clock::now();
  EXPECT_FALSE(RunToEnd(io, gate.Wait(30ms, CancellationToken::None())));
  EXPECT_GE(Clock::now() - start, 30ms);
  gate.Release();
  EXPECT_TRUE(gate.Available());
}

TEST(AsyncGateTest, CancelledWaiterLeavesTheQueueAndTheNextOneIsServed) {
  asio::io_context io;
  AsyncGate gate;
  ASSERT_TRUE(gate.TryWait());
  CancellationSource source;
  bool cancelled = false;
  bool second_served = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    try {
      co_await gate.Wait(source.Token());
    } catch (const OperationCanceledError&) {
      cancelled = true;
    }
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await gate.Wait(CancellationToken::None());
    second_served = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await Delay(5ms, CancellationToken::None());
    source.Cancel();
    // The release waits until the cancellation was seen: a release that came first would grant the permit to
    // the cancelled waiter, which may keep it, and no fixed delay guarantees the order on a busy machine.
    while (!cancelled) co_await Delay(1ms, CancellationToken::None());
    gate.Release();
  }, asio::detached);
  io.run();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(second_served);
  EXPECT_FALSE(gate.Available());
}

TEST(AsyncGateTest, AWaiterGrantedBeforeItsCancellationTookEffectKeepsThePermit) {
  asio::io_context io;
  AsyncGate gate;
  ASSERT_TRUE(gate.TryWait());
  CancellationSource source;
  bool served = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto permit = co_await Acquire(gate, source.Token());
    served = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    // Both in one turn: the cancellation reaches the waiter only after the permit was handed to it.
    source.Cancel();
    gate.Release();
    co_return;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(served);
  EXPECT_TRUE(gate.Available());
}

TEST(OneShotTest, WaitersResumeWithTheValueOrTheError) {
  asio::io_context io;
  OneShot<int> value;
  OneShot<int> failure;
  int seen = 0;
  bool failed = false;
  asio::co_spawn(io, [&]() -> Task<void> { seen = co_await value.Wait(CancellationToken::None()); },
                 asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    try {
      co_await failure.Wait(CancellationToken::None());
    } catch (const InvalidDataError&) {
      failed = true;
    }
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await Delay(1ms, CancellationToken::None());
    EXPECT_TRUE(value.TrySetValue(7));
    EXPECT_EQ(seen, 0) << "a waiter must not resume inside TrySetValue";
    EXPECT_FALSE(value.TrySetValue(8));
    failure.TrySetException(std::make_exception_ptr(InvalidDataError("bad")));
  }, asio::detached);
  io.run();
  EXPECT_EQ(seen, 7);
  EXPECT_TRUE(failed);
}

TEST(OneShotTest, WaitEndsWithTimeOutOfItsToken) {
  asio::io_context io;
  OneShot<int> never;
  CancellationSource limit;
  limit.CancelAfter(io.get_executor(), 10ms);
  EXPECT_THROW(RunToEnd(io, never.Wait(limit.Token())), TimeoutError);
}

TEST(PeriodicTimerTest, MissedTicksCollapseIntoOneImmediateTick) {
  asio::io_context io;
  constexpr auto kPeriod = 200ms;
  auto run = [&]() -> Task<void> {
    const auto start = Clock::now();
    PeriodicTimer timer(co_await asio::this_coro::executor, kPeriod);
    // Busy for more than three periods: the next wait completes at once, the one after waits for the grid.
    co_await Delay(650ms, CancellationToken::None());
    // Whether a wait suspended shows in a handler posted just before it: that handler runs only if the wait
    // gave the executor back. Timing it instead would depend on how busy the machine is.
    bool other_work_ran = false;
    asio::post(io, [&] { other_work_ran = true; });
    co_await timer.WaitForNextTick(CancellationToken::None());
    EXPECT_FALSE(other_work_ran) << "the wait after the missed ticks did not complete at once";
    const auto first = Clock::now();
    co_await timer.WaitForNextTick(CancellationToken::None());
    EXPECT_TRUE(other_work_ran);
    // Only one tick was delivered early: this one came at the grid point after the first, not before.
    const auto grid_after_first = start + ((first - start) / kPeriod + 1) * kPeriod;
    EXPECT_GE(Clock::now(), grid_after_first - 1ms);
  };
  RunToEnd(io, run());
}

TEST(PeriodicTimerTest, DisposeEndsAPendingWaitWithFalse) {
  asio::io_context io;
  PeriodicTimer timer(io.get_executor(), 10s);
  asio::steady_timer later(io, 5ms);
  later.async_wait([&](auto) { timer.Dispose(); });
  EXPECT_FALSE(RunToEnd(io, timer.WaitForNextTick(CancellationToken::None())));
}

TEST(EventTest, HandlersRunUntilTheirSubscriptionEnds) {
  ChangedEvent changed;
  int a = 0;
  int b = 0;
  auto sa = changed.Subscribe([&] { ++a; });
  {
    auto sb = changed.Subscribe([&] { ++b; });
    changed.Raise();
  }
  changed.Raise();
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
}

}  // namespace
}  // namespace Velarn::Core
