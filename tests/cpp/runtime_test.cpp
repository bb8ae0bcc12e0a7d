// Runtime primitives: channel, task, blocking hand-off, interrupt listener.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <numeric>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/channel.h"
#include "runtime/interrupt.h"
#include "runtime/request_id.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tarn::Runtime;
using tarn::Task;

namespace {

// Starts the coroutine on the runtime and blocks the calling thread on its future. An exception
// from the coroutine comes out of get(), which the tests of failing jobs rely on.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> body) {
  return asio::co_spawn(rt.executor(), std::move(body), asio::use_future).get();
}

}  // namespace

TEST(Channel, DeliversInOrderAcrossManySendersAndReceiversWithoutLoss) {
  Runtime rt(4);
  auto [tx, rx] = tarn::make_channel<int>();
  constexpr int kSenders = 4, kPerSender = 5000;
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::vector<Task> receivers;
  for (int r = 0; r < 3; ++r) {
    // The lambda captures nothing and takes its state as parameters. Parameters are copied into
    // the coroutine frame, while captures would live in a temporary closure that is gone before
    // the coroutine has finished.
    receivers.push_back(Task::spawn(rt.executor(),
                                    [](tarn::Receiver<int> rx, std::atomic<long long>& sum,
                                       std::atomic<int>& count) -> asio::awaitable<void> {
                                      int last_seen[kSenders];
                                      // Starting at -1 lets sequence number 0 pass the strict
                                      // comparison.
                                      std::fill(std::begin(last_seen), std::end(last_seen), -1);
                                      // The condition tests the optional, not the number in it, so
                                      // the value 0 does not end the loop; only the end of the
                                      // channel does.
                                      while (auto v = co_await rx.receive()) {
                                        // Undoes the senders' s * kPerSender + i: 12003 is sender
                                        // 2, sequence 2003.
                                        int sender = *v / kPerSender, seq = *v % kPerSender;
                                        // Per sender, a single receiver sees increasing sequence
                                        // numbers.
                                        EXPECT_GT(seq, last_seen[sender]);
                                        last_seen[sender] = seq;
                                        sum += *v;
                                        ++count;
                                      }
                                    }(rx, sum, count)));
  }
  {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      // Each thread owns a copy of the sender. The channel closes only when these and the original
      // are all gone, hence the joins before the original is dropped.
      senders.emplace_back([tx = tx, s] {
        for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send(s * kPerSender + i));
      });
    }
    for (auto& t : senders) t.join();
    auto drop = std::move(tx);  // last sender gone: receivers end after draining
  }
  for (auto& t : receivers) ASSERT_TRUE(t.join_for(10s));
  const long long n = kSenders * kPerSender;
  // The values sent are exactly 0 to 19999, so the sum must be 20000 * 19999 / 2 = 199990000. A
  // lost value matched by a repeated one would keep the count but change the sum.
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Channel, ReceiveUntilTimesOutThenStillGetsLaterValue) {
  Runtime rt(2);
  auto [tx, rx] = tarn::make_channel<std::string>();
  auto t0 = std::chrono::steady_clock::now();
  auto none = run_on(rt, rx.receive_until(t0 + 30ms));
  EXPECT_FALSE(none);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  // The expired waiter must not swallow the next message.
  tx.send("x");
  auto got = run_on(rt, rx.receive_until(std::chrono::steady_clock::now() + 1s));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "x");
}

TEST(Channel, CancelledReceiveLeavesMessageQueued) {
  Runtime rt(2);
  auto [tx, rx] = tarn::make_channel<int>();
  auto task = Task::spawn(rt.executor(), [](tarn::Receiver<int> rx) -> asio::awaitable<void> {
    co_await rx.receive();
    ADD_FAILURE() << "aborted receive returned";
  }(rx));
  // Lets the task reach its receive, so that the abort meets a waiting receiver and not one that
  // has yet to start.
  std::this_thread::sleep_for(20ms);
  task.abort();
  ASSERT_TRUE(task.join_for(2s));
  // An abort ends the task without being recorded as a failure.
  EXPECT_FALSE(task.failure());
  tx.send(7);
  // Sent after the abort, the message must stay in the queue and not be handed to the waiter that
  // is gone.
  EXPECT_EQ(rx.try_receive(), 7);
}

TEST(Channel, ClosingRules) {
  auto [tx, rx] = tarn::make_channel<int>();
  tx.send(1);
  { auto moved = std::move(tx); }
  // Senders gone: what is queued is still delivered, then the end.
  EXPECT_EQ(rx.receive_for(1s), 1);
  // A timeout and a closed channel both give an empty result; only the elapsed time tells them
  // apart. Closed and drained must return well before the 5s limit.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx.receive_for(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  auto [tx2, rx2] = tarn::make_channel<int>();
  { auto moved = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
  EXPECT_TRUE(tx2.is_closed());
}

// The bound counts the cost of what is queued; an empty queue takes any one message.
TEST(Channel, BoundRefusesWhatDoesNotFitAndTellsFullFromClosed) {
  using tarn::SendResult;
  constexpr std::size_t kNone = 0;  // unbounded
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::size_t> queued;  // sizes sent first, each expected Sent
    std::size_t next;
    bool receivers_gone;
    SendResult expected;
  };
  // A string costs its length. With a limit of 10 and 4 + 4 queued, 2 more bytes make exactly 10
  // and fit, while 3 make 11 and are refused.
  const std::vector<Case> cases{
      {"fits exactly", 10, {4, 4}, 2, false, SendResult::Sent},
      {"one byte over", 10, {4, 4}, 3, false, SendResult::Full},
      {"empty queue takes an oversized message", 10, {}, 25, false, SendResult::Sent},
      {"nothing after an oversized message", 10, {25}, 1, false, SendResult::Full},
      {"empty message into a full queue", 10, {10}, 0, false, SendResult::Sent},
      {"closed beats full", 10, {10}, 5, true, SendResult::Closed},
      {"unbounded takes anything", kNone, {1000, 1000, 1000}, 100000, false, SendResult::Sent},
      {"unbounded closed", kNone, {}, 1, true, SendResult::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = c.limit == kNone ? tarn::make_channel<std::string>()
                                     : tarn::make_bounded_channel<std::string>(c.limit);
    std::size_t total = 0;
    for (auto n : c.queued) {
      ASSERT_EQ(tx.try_send(std::string(n, 'q')), SendResult::Sent);
      total += n;
    }
    EXPECT_EQ(rx.queued(), c.queued.size());
    // An unbounded channel keeps no cost: it reports 0 even with 3000 bytes queued.
    EXPECT_EQ(rx.queued_cost(), c.limit == kNone ? 0 : total);
    // Holding the receiver in an optional lets a row drop the last one at a chosen moment, while
    // in the other rows it lives to the end of the round.
    std::optional<tarn::Receiver<std::string>> kept(std::move(rx));
    if (c.receivers_gone) kept.reset();
    std::string value(c.next, 'n');
    EXPECT_EQ(tx.try_send(value), c.expected);
    if (c.expected != SendResult::Sent) {
      EXPECT_EQ(value, std::string(c.next, 'n'));  // a refused value stays with the sender
      EXPECT_FALSE(tx.send(value));
    }
  }
}

// The limit is 6 bytes: "abc" and "def" fill it and "g" would make 7. Each later send succeeds
// only if the receives before it gave their bytes back, so every way of receiving is checked in
// turn.
TEST(Channel, BoundedRoomComesBackWithEveryKindOfReceive) {
  Runtime rt(2);
  auto [tx, rx] = tarn::make_bounded_channel<std::string>(6);
  ASSERT_TRUE(tx.send("abc"));
  ASSERT_TRUE(tx.send("def"));
  EXPECT_EQ(tx.try_send(std::string("g")), tarn::SendResult::Full);
  EXPECT_EQ(rx.try_receive(), "abc");
  EXPECT_EQ(rx.queued_cost(), 3u);
  ASSERT_TRUE(tx.send("ghi"));
  EXPECT_EQ(rx.receive_for(1s), "def");
  EXPECT_EQ(run_on(rt, rx.receive()), "ghi");
  EXPECT_EQ(rx.queued_cost(), 0u);
  ASSERT_TRUE(tx.send("jkl"));
  ASSERT_TRUE(tx.send("mno"));
  std::vector<std::string> all;
  EXPECT_EQ(rx.try_receive_all(all), 2u);
  EXPECT_EQ(rx.queued_cost(), 0u);
}

TEST(Channel, BlockingReceiveAndBatches) {
  auto [tx, rx] = tarn::make_channel<int>();
  std::thread producer([tx = tx] {
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 10; ++i) tx.send(i);
  });
  auto first = rx.receive_for(2s);
  // After the join all ten values have been sent, so the batch must hold the nine that are left.
  producer.join();
  ASSERT_EQ(first, 0);
  std::vector<int> batch;
  EXPECT_EQ(rx.try_receive_all(batch), 9u);
  EXPECT_EQ(batch.front(), 1);
  EXPECT_EQ(batch.back(), 9);
  // The original sender is still alive, so this ends by timeout and not because the channel
  // closed.
  EXPECT_FALSE(rx.receive_for(10ms));
}

// A blocked receive with a ticket ends at the next wake, even one that comes before it waits;
// a wake from before the ticket was taken does not end it.
TEST(Channel, WakeEndsBlockedReceivesWhoseTicketItPostdates) {
  auto [tx, rx] = tarn::make_channel<int>();
  // Taken before the waker thread exists, so the wake is later than the ticket whatever the timing
  // of the threads.
  const auto ticket = rx.wake_ticket();
  std::thread waker([rx = rx] {
    std::this_thread::sleep_for(20ms);
    rx.wake_blocked();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx.receive_for(10s, ticket));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  waker.join();

  EXPECT_FALSE(rx.receive_for(10s, ticket));  // the wake already happened: no wait at all

  // A new ticket, taken after the wake, is not ended by it, so the receive waits its full 30ms.
  const auto later = rx.wake_ticket();
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx.receive_for(30ms, later));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  tx.send(5);
  rx.wake_blocked();
  EXPECT_EQ(rx.receive_for(10s, later), 5);  // what is queued still comes first
}

TEST(Task, AbortStopsAtNextWaitingPointAndJoinReturns) {
  Runtime rt(2);
  std::atomic<bool> unwound{false};
  // Its destructor runs when the coroutine frame is unwound, which shows that an abort destroys
  // the locals and does not merely stop the task.
  struct Flag {
    std::atomic<bool>& f;
    ~Flag() { f = true; }
  };
  auto task = Task::spawn(rt.executor(), [](std::atomic<bool>& unwound) -> asio::awaitable<void> {
    Flag flag{unwound};
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
  }(unwound));
  // The timer is set to an hour, so the task cannot be finished here; the 20ms also let it reach
  // that wait.
  EXPECT_FALSE(task.join_for(20ms));
  task.abort();
  EXPECT_TRUE(task.join_for(2s));
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(task.is_finished());
}

TEST(Task, FailureIsKeptAndWaitCompletes) {
  Runtime rt(2);
  auto failing = Task::spawn(rt.executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would be thrown
    // by the call itself, before there was a task to keep it.
    co_return;
  }());
  ASSERT_TRUE(failing.join_for(2s));
  ASSERT_TRUE(failing.failure());
  // A coroutine can wait for another task.
  auto waiter = Task::spawn(rt.executor(),
                            [](Task t) -> asio::awaitable<void> { co_await t.wait(); }(failing));
  // The awaited task had already ended, with a failure, and waiting for it must still complete.
  EXPECT_TRUE(waiter.join_for(2s));
}

TEST(Task, DestroyingTheRuntimeFinishesPendingTasks) {
  // Declared outside the block so that the handle outlives the runtime; the join below works on a
  // task whose runtime is gone.
  Task task;
  {
    Runtime rt(2);
    task = Task::spawn(rt.executor(), []() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
    }());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(task.join_for(1s));
}

TEST(Runtime, RunBlockingResumesWithResultAndException) {
  Runtime rt(2);
  auto caller = std::this_thread::get_id();
  auto r = run_on(rt, tarn::run_blocking(rt.blocking_pool(), [caller] {
                    // Compares with the test's thread, which is blocked in run_on meanwhile.
                    EXPECT_NE(std::this_thread::get_id(), caller);
                    return 42;
                  }));
  EXPECT_EQ(r, 42);
  // The exception crosses two hand-offs: from the pool job into the awaiting coroutine, then
  // through the future to this thread.
  EXPECT_THROW(run_on(rt, tarn::run_blocking(rt.blocking_pool(),
                                             []() -> int { throw std::logic_error("x"); })),
               std::logic_error);
}

TEST(Runtime, RunBlockingAllKeepsJobOrderAndMarksFailures) {
  Runtime rt(2);
  // Many rounds of jobs that finish in scrambled order: the results come back in job order,
  // and the awaiting coroutine may end before the launching code has returned.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::function<int()>> jobs;
    for (int i = 0; i < 12; ++i) {
      jobs.push_back([i]() -> int {
        if (i == 7) throw std::runtime_error("job failed");
        // Earlier jobs sleep longer, 600 microseconds for job 0 down to 50 for job 11, so they
        // tend to finish in reverse.
        std::this_thread::sleep_for(std::chrono::microseconds((12 - i) * 50));
        return i * i;
      });
    }
    auto results = run_on(rt, tarn::run_blocking_all(rt.blocking_pool(), std::move(jobs)));
    ASSERT_EQ(results.size(), 12u);
    for (int i = 0; i < 12; ++i) {
      if (i == 7) {
        // The failed job keeps its place as an empty result, so the indexes of the others do not
        // shift. Job 0 yields a present 0, which is different from empty.
        EXPECT_FALSE(results[i]);
      } else {
        EXPECT_EQ(results[i], i * i);
      }
    }
  }
  // With no job to finish last, the call has to complete by itself instead of waiting for one.
  auto none =
      run_on(rt, tarn::run_blocking_all(rt.blocking_pool(), std::vector<std::function<int()>>{}));
  EXPECT_TRUE(none.empty());
}

TEST(RequestId, UniqueAcrossThreads) {
  std::vector<std::uint64_t> ids(4 * 10000);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      // Each thread writes only its own 10000 slots (thread 3 has 30000 to 39999) of a vector
      // sized beforehand, so no lock is needed.
      for (int i = 0; i < 10000; ++i) ids[t * 10000 + i] = tarn::next_request_id();
    });
  }
  for (auto& t : ts) t.join();
  // Sorting brings equal ids next to each other, where adjacent_find would see them.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

namespace {
// Atomic because it is changed inside a signal handler, where taking a lock would not be allowed.
std::atomic<int> previous_handler_calls{0};
extern "C" void previous_handler(int) { ++previous_handler_calls; }
}  // namespace

TEST(Interrupt, WakesWaitersAndChainsToPreviousHandler) {
  // Has to come before the listener is installed, which can only chain to a handler already in
  // place.
  std::signal(SIGINT, previous_handler);
  ASSERT_TRUE(tarn::install_interrupt_listener());
  ASSERT_TRUE(tarn::install_interrupt_listener());  // idempotent
  Runtime rt(2);
  auto waiter = Task::spawn(rt.executor(), tarn::wait_for_interrupt());
  // Gives the waiter time to start waiting before the signal is raised.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter.is_finished());
  std::raise(SIGINT);
  EXPECT_TRUE(waiter.join_for(2s));
  // Exactly one call: the second install must not make the chain run the earlier handler twice.
  EXPECT_EQ(previous_handler_calls.load(), 1);
}
