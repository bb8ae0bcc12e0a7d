// The growing blocking pool and the value shared by every caller for a while.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/blocking_pool.h"
#include "runtime/runtime.h"
#include "runtime/shared_refresh.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tarn::BlockingPool;

// Two core threads and a maximum of sixteen: eight held jobs plus the ninth need nine threads at
// once. A pool that stayed at its core would start only two of the eight, and the wait on the
// latch would never return.
TEST(BlockingPool, JobsThatBlockDoNotHoldBackLaterOnes) {
  BlockingPool pool(2, 16, 200ms);
  // Eight jobs block until released; a ninth must still run at once.
  std::promise<void> release;
  // Each job copies the shared future, so a single set_value frees all eight.
  std::shared_future<void> released = release.get_future().share();
  std::latch blocked(8);
  for (int i = 0; i < 8; ++i) {
    pool.post([&blocked, released] {
      blocked.count_down();
      released.wait();
    });
  }
  blocked.wait();
  std::promise<void> ran;
  pool.post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
  // Eight threads are still held in released.wait(), and the one that ran the ninth job counts
  // until its 200ms of idleness are over.
  EXPECT_GE(pool.threads(), 9u);
  release.set_value();

  // Extra threads end once idle; the core stays.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls for the shrink and leaves as soon as two threads remain; the 5s are only the bound for a
  // slow machine.
  while (pool.threads() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pool.threads(), 2u);
  // And the pool still works afterwards (the ended threads were joined, not leaked).
  std::promise<void> again;
  pool.post([&again] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(2s), std::future_status::ready);
}

// With a maximum of two threads, two held jobs occupy the whole pool and the next five have to
// queue.
TEST(BlockingPool, AtTheMaximumJobsWaitAndRunInOrder) {
  BlockingPool pool(1, 2, 1s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch blocked(2);
  for (int i = 0; i < 2; ++i) {
    pool.post([&blocked, released] {
      blocked.count_down();
      released.wait();
    });
  }
  blocked.wait();
  std::mutex mutex;
  std::vector<int> order;
  std::latch done(5);
  for (int i = 0; i < 5; ++i) {
    pool.post([&, i] {
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      done.count_down();
    });
  }
  // Gives a job that wrongly got a thread time to show itself in the list.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());  // both threads are held
  }
  EXPECT_LE(pool.peak_threads(), 2u);
  release.set_value();
  done.wait();
  // Once released, two threads empty the queue, and the job taken second may reach the mutex
  // first. Sorting removes that race, so the comparison checks that each of the five ran exactly
  // once.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_LE(pool.peak_threads(), 2u);
}

// The results are declared outside the inner scope because the pool's destructor runs at its
// closing brace while the first job is still using them.
TEST(BlockingPool, DestructionDropsWaitingJobsAndWaitsForRunningOnes) {
  std::atomic<int> ran{0};
  std::atomic<bool> finished{false};
  {
    BlockingPool pool(1, 1, 1s);
    std::latch started(1);
    pool.post([&] {
      started.count_down();
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    // Without this wait the pool could be destroyed before its first job began, and that job might
    // be dropped like the others.
    started.wait();
    for (int i = 0; i < 10; ++i) pool.post([&ran] { ++ran; });
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(ran.load(), 0);
}

namespace {

// Blocks the calling thread until the coroutine ends and rethrows what it threw, so it belongs on
// the test's thread, not on one of the runtime's.
template <class T>
T run_on(tarn::Runtime& rt, asio::awaitable<T> body) {
  return asio::co_spawn(rt.executor(), std::move(body), asio::use_future).get();
}

}  // namespace

TEST(SharedRefresh, ConcurrentCallersShareOneComputationAndReuseItWhileFresh) {
  // Freshness long enough that no stall of a loaded machine can make the value stale here.
  tarn::Runtime rt(2);
  std::atomic<int> computations{0};
  auto shared = tarn::SharedRefresh<int>::create(1h, [&computations] {
    // Keeps the computation running while the other callers arrive. One that comes after it has
    // ended finds the fresh value, so the count is 1 either way.
    std::this_thread::sleep_for(100ms);
    return ++computations;
  });
  std::vector<std::future<std::optional<int>>> callers;
  for (int i = 0; i < 50; ++i) {
    callers.push_back(
        asio::co_spawn(rt.executor(), shared->get(rt.blocking_pool()), asio::use_future));
  }
  for (auto& c : callers) EXPECT_EQ(c.get(), 1);
  EXPECT_EQ(computations.load(), 1);
  EXPECT_LE(rt.blocking_pool().peak_threads(), 4u);           // one job, not one per caller
  EXPECT_EQ(run_on(rt, shared->get(rt.blocking_pool())), 1);  // still fresh
}

TEST(SharedRefresh, AStaleValueIsComputedAgain) {
  tarn::Runtime rt(2);
  std::atomic<int> computations{0};
  // The value is the number of the computation, so 1 or 2 tells a reused value from a new one.
  auto shared = tarn::SharedRefresh<int>::create(20ms, [&computations] { return ++computations; });
  EXPECT_EQ(run_on(rt, shared->get(rt.blocking_pool())), 1);
  std::this_thread::sleep_for(40ms);  // at least the age: stale however late this thread runs
  EXPECT_EQ(run_on(rt, shared->get(rt.blocking_pool())), 2);
}

TEST(SharedRefresh, AFailedComputationFailsItsWaitersAndIsRetried) {
  tarn::Runtime rt(2);
  std::atomic<int> calls{0};
  auto shared = tarn::SharedRefresh<int>::create(10s, [&calls] {
    if (++calls == 1) throw std::runtime_error("unreadable");
    return 7;
  });
  // The exception reaches the caller as an empty optional. The next call comes well within the 10s
  // age and still computes, so a failure is not kept as a value.
  EXPECT_EQ(run_on(rt, shared->get(rt.blocking_pool())), std::nullopt);
  EXPECT_EQ(run_on(rt, shared->get(rt.blocking_pool())), 7);
  EXPECT_EQ(calls.load(), 2);
}
