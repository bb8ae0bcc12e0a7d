// Worker requests: matching responses to requesters by id, time limits, and the worker set's
// run/stop cycle.
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "workers/request.h"
#include "workers/workers.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tarn::Runtime;
using tarn::Task;

namespace {

using Channels = tarn::WorkerChannels<int, int>;

template <class T>
T run_on(Runtime& rt, asio::awaitable<T> body) {
  return asio::co_spawn(rt.executor(), std::move(body), asio::use_future).get();
}

// A worker that collects `batch` commands, then answers them in reverse order with
// command * 10.
asio::awaitable<void> reversing_worker(Channels& ch, int batch) {
  std::vector<tarn::WorkerCommand<int>> held;
  while (auto cmd = co_await ch.command_rx.receive()) {
    held.push_back(*cmd);
    if (static_cast<int>(held.size()) == batch) {
      for (auto it = held.rbegin(); it != held.rend(); ++it) ch.response_tx.send({it->inner * 10, it->id});
      held.clear();
    }
  }
}

}  // namespace

TEST(WorkerRequest, ResponsesReachTheirOwnRequesterWhateverTheOrder) {
  Runtime rt(2);
  auto ch = Channels::create(2s);
  auto worker = Task::spawn(rt.executor(), reversing_worker(ch, 4));
  std::vector<std::future<std::optional<int>>> results;
  for (int i = 1; i <= 4; ++i) {
    results.push_back(asio::co_spawn(rt.executor(), ch.response_handler.request(i), asio::use_future));
  }
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(results[i - 1].get(), i * 10);
  worker.abort();
  worker.join();
}

TEST(WorkerRequest, FailsAfterTheTimeLimitAndALateAnswerIsNotReused) {
  Runtime rt(2);
  auto ch = Channels::create(100ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_on(rt, ch.response_handler.request(1)));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 1s);
  // The worker answers the abandoned request late; the next request must get its own answer.
  auto first = ch.command_rx.try_receive();
  ASSERT_TRUE(first);
  ch.response_tx.send({111, first->id});
  auto next = asio::co_spawn(rt.executor(), ch.response_handler.request(2), asio::use_future);
  auto cmd = ch.command_rx.receive_for(1s);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->inner, 2);
  EXPECT_NE(cmd->id, first->id);
  ch.response_tx.send({222, cmd->id});
  EXPECT_EQ(next.get(), 222);
}

TEST(WorkerRequest, AnswerSentBeforeTheRequesterWaitsIsStillDelivered) {
  Runtime rt(2);
  auto ch = Channels::create(2s);
  // An answering thread that replies as fast as it can, often before the requester parks.
  std::thread answerer([&] {
    for (int i = 0; i < 200; ++i) {
      auto cmd = ch.command_rx.receive_for(2s);
      ASSERT_TRUE(cmd);
      ch.response_tx.send({cmd->inner + 1, cmd->id});
    }
  });
  int ok = run_on(rt, [](Channels& ch) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 200; ++i) ok += (co_await ch.response_handler.request(i)) == i + 1;
    co_return ok;
  }(ch));
  answerer.join();
  EXPECT_EQ(ok, 200);
}

TEST(WorkerRequest, ClosedCommandChannelFailsAtOnce) {
  Runtime rt(2);
  auto ch = Channels::create(5s);
  { auto gone = std::move(ch.command_rx); }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_on(rt, ch.response_handler.request(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(Workers, RunEndsAfterStop) {
  Runtime rt(2);
  auto workers = tarn::Workers::create("/nonexistent-root");
  auto running = Task::spawn(rt.executor(), workers->run());
  EXPECT_TRUE(run_on(rt, workers->stop()));
  EXPECT_TRUE(running.join_for(2s));
  EXPECT_FALSE(running.failure());
}
