// Worker requests: matching responses to requesters by id, the two ways a request fails, the
// shared command loop, and the worker set's run/stop cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "log_capture.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "workers/request.h"
#include "workers/workers.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tarn::RequestFailure;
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
      for (auto it = held.rbegin(); it != held.rend(); ++it)
        ch.response_tx.send({it->inner * 10, it->id});
      held.clear();
    }
  }
}

}  // namespace

TEST(WorkerRequest, ResponsesReachTheirOwnRequesterWhateverTheOrder) {
  Runtime rt(2);
  auto ch = Channels::create(2s);
  auto worker = Task::spawn(rt.executor(), reversing_worker(ch, 4));
  std::vector<std::future<tarn::Requested<int>>> results;
  for (int i = 1; i <= 4; ++i) {
    results.push_back(
        asio::co_spawn(rt.executor(), ch.response_handler.request(i), asio::use_future));
  }
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(results[i - 1].get(), i * 10);
  worker.abort();
  worker.join();
}

TEST(WorkerRequest, FailsAfterTheTimeLimitAndALateAnswerIsNotReused) {
  Runtime rt(2);
  auto ch = Channels::create(100ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_on(rt, ch.response_handler.request(1)), tl::unexpected(RequestFailure::NoResponse));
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

TEST(WorkerRequest, ARequestToAWorkerThatHasEndedFailsAtOnce) {
  Runtime rt(2);
  auto ch = Channels::create(5s);
  { auto gone = std::move(ch.command_rx); }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_on(rt, ch.response_handler.request(1)),
            tl::unexpected(RequestFailure::WorkerEnded));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

namespace {

struct Add {
  int amount;
};
struct Halt {};
using AdderCommand = std::variant<Add, Halt>;

// Keeps a running total; answers each Add with the new total and Halt with -1.
struct Adder {
  int total = 0;
  asio::awaitable<int> serve(Add& add) { co_return total += add.amount; }
  asio::awaitable<int> serve(Halt&) { co_return -1; }
};
struct AdderWithoutHalt {
  asio::awaitable<int> serve(Add&) { co_return 0; }
};
struct AdderAnsweringText {
  asio::awaitable<int> serve(Add&) { co_return 0; }
  asio::awaitable<std::string> serve(Halt&) { co_return ""; }
};

// A handler compiles into the loop only when it answers every command with the reply type.
static_assert(tarn::kServesEveryCommand<Adder, AdderCommand, int>);
static_assert(!tarn::kServesEveryCommand<AdderWithoutHalt, AdderCommand, int>);
static_assert(!tarn::kServesEveryCommand<AdderAnsweringText, AdderCommand, int>);

}  // namespace

TEST(WorkerCommandLoop, AnswersEachCommandInOrderAndEndsAfterAnsweringStop) {
  Runtime rt(2);
  auto ch = tarn::WorkerChannels<AdderCommand, int>::create(200ms);
  Adder adder;
  auto loop = Task::spawn(rt.executor(), tarn::serve_commands<Halt>(ch, adder));
  // Queued before any is served: served in arrival order, each answer to its own request.
  // One strand runs both requesters in the order they were spawned, so the first command is
  // queued first.
  auto requesters = asio::make_strand(rt.executor());
  auto first = asio::co_spawn(requesters, ch.response_handler.request(Add{2}), asio::use_future);
  auto second = asio::co_spawn(requesters, ch.response_handler.request(Add{3}), asio::use_future);
  EXPECT_EQ(first.get(), 2);
  EXPECT_EQ(second.get(), 5);
  EXPECT_EQ(run_on(rt, ch.response_handler.request(Halt{})), -1);
  EXPECT_TRUE(loop.join_for(2s));
  // The loop is gone but its receiver is not: the command is queued and never answered.
  EXPECT_EQ(run_on(rt, ch.response_handler.request(Add{1})),
            tl::unexpected(RequestFailure::NoResponse));
  EXPECT_EQ(adder.total, 5);
}

namespace {

struct Wait {
  std::chrono::milliseconds length;
};
using WaitCommand = std::variant<Wait, Add, Halt>;

// Serves a Wait by sleeping through it, so that commands behind it outlive their requesters.
struct Sleeper {
  int total = 0;
  asio::awaitable<int> serve(Wait& w) {
    asio::steady_timer timer(co_await asio::this_coro::executor, w.length);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 0;
  }
  asio::awaitable<int> serve(Add& a) { co_return total += a.amount; }
  asio::awaitable<int> serve(Halt&) { co_return -1; }
};

}  // namespace

// A request that timed out is never carried out later, and no late response is kept.
TEST(WorkerCommandLoop, CommandsWhoseRequesterGaveUpAreNotCarriedOutLater) {
  auto& log = tarn::testing::LogCapture::instance();
  const auto from = log.mark();
  Runtime rt(2);
  auto ch = tarn::WorkerChannels<WaitCommand, int>::create(150ms);
  Sleeper sleeper;
  auto loop =
      Task::spawn(rt.executor(), tarn::serve_commands<Halt>(ch, sleeper, "tarnserve::test"));
  auto waiting =
      asio::co_spawn(rt.executor(), ch.response_handler.request(Wait{400ms}), asio::use_future);
  std::this_thread::sleep_for(20ms);
  // Queued behind the wait: its requester gives up before the loop reaches it.
  EXPECT_EQ(run_on(rt, ch.response_handler.request(Add{5})),
            tl::unexpected(RequestFailure::NoResponse));
  EXPECT_EQ(waiting.get(), tl::unexpected(RequestFailure::NoResponse));
  EXPECT_TRUE(log.wait_for("not carried out: its requester gave up waiting for it", from));
  EXPECT_TRUE(log.wait_for("was carried out after its requester had given up", from));
  EXPECT_EQ(run_on(rt, ch.response_handler.request(Add{1})), 1) << "the Add of 5 never ran";
  EXPECT_EQ(sleeper.total, 1);
  EXPECT_EQ(run_on(rt, ch.response_handler.request(Halt{})), -1);
  EXPECT_TRUE(loop.join_for(2s));
}

TEST(Workers, RunEndsAfterStop) {
  Runtime rt(2);
  auto workers = tarn::Workers::create("/nonexistent-root");
  auto running = Task::spawn(rt.executor(), workers->run());
  EXPECT_TRUE(run_on(rt, workers->stop()));
  EXPECT_TRUE(running.join_for(2s));
  EXPECT_FALSE(running.failure());
}
