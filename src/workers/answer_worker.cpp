/*
 * Pairs register reads with the board's answers through a shared `Answers` store. One spawned task
 * moves answers from the channel into the store; without `start`, nothing here does so. A read has
 * a sending half, `send_read`, and a waiting half, `await_read`: a single read runs them back to
 * back, while `read_all` sends in a loop and spawns a waiter per command. The overloads taking a
 * `Connection` wrap the link in a writer and defer to the others.
 */
#include "workers/answer_worker.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "connection/connection.h"
#include "logging/log.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::answers";

// Both parameters are held by value, so the task keeps the channel end and the store alive after
// the `AnswerWorker` is gone.
asio::awaitable<void> run_answers(BytesReceiver answers_rx, std::shared_ptr<Answers> answers) {
  for (;;) {
    auto answer = co_await answers_rx.receive();
    if (!answer) break;
    answers->insert(std::move(*answer));
  }
  TARN_DEBUG(kTarget, nullptr, "Stopping answer worker due to dropped channel");
}

// A read that has written its command and now only waits for the answer.
struct SentRead {
  std::uint16_t key = 0;
  std::chrono::steady_clock::time_point deadline;
  bool sent = false;
};

// Stamps, clears the stale answer and writes; the wait comes later so that several reads
// can be written before any of them waits.
asio::awaitable<SentRead> send_read(const CommandWriter& write, Answers& answers, Bytes& command,
                                    std::chrono::steady_clock::duration limit) {
  SentRead read;
  // Taken before the write, so a slow write uses up part of `limit`.
  read.deadline = std::chrono::steady_clock::now() + limit;
  read.key = stamp_command(command, next_command_id());
  // Must come before the write: afterwards the fresh answer may already be stored and would be
  // thrown away. Ids are 16 bits and come round again, so a late answer to an old read can sit
  // under this key.
  answers.remove(read.key);
  read.sent = co_await write(command);
  co_return read;
}

asio::awaitable<ReadResult> await_read(const SentRead& read, Answers& answers) {
  // A failed write is reported at once instead of waiting out the deadline.
  if (!read.sent) co_return tl::unexpected(AnswerWorkerError::SendFailed);
  auto answer = co_await answers.wait_answer(read.key, read.deadline);
  if (!answer) co_return tl::unexpected(AnswerWorkerError::ReceiveTimeout);
  co_return std::move(*answer);
}

using IndexedResult = std::pair<std::size_t, ReadResult>;

// Runs detached, so it owns its arguments; `index` travels with the result because reads finish in
// any order.
asio::awaitable<void> wait_for_read(SentRead read, std::shared_ptr<Answers> answers,
                                    std::size_t index, Sender<IndexedResult> results) {
  auto result = co_await await_read(read, *answers);
  results.send(IndexedResult(index, std::move(result)));
}

}  // namespace

AnswerWorker::AnswerWorker(BytesReceiver answers_rx, std::size_t capacity)
    : answers_rx_(std::move(answers_rx)), answers_(Answers::create(capacity)) {}

AnswerWorker::~AnswerWorker() = default;

asio::awaitable<void> AnswerWorker::start() {
  auto executor = co_await asio::this_coro::executor;
  task_ = Task::spawn(executor, run_answers(answers_rx_, answers_));
}

void AnswerWorker::reset() const { answers_->clear(); }

asio::awaitable<bool> AnswerWorker::send_command(Connection link, Bytes command) {
  auto sent = co_await link.send(command);
  co_return sent.has_value();
}

CommandWriter AnswerWorker::writer_for(const Connection& link) {
  // `send_command` takes link and command by value, so its coroutine refers to neither this
  // closure nor the caller's buffer.
  return [link](const Bytes& command) { return send_command(link, command); };
}

asio::awaitable<ReadResult> AnswerWorker::read_with_timeout(
    Connection link, Bytes command, std::chrono::steady_clock::duration limit) const {
  auto write = writer_for(link);
  auto result = co_await read_with_timeout(std::move(write), std::move(command), limit);
  co_return result;
}

asio::awaitable<std::vector<ReadResult>> AnswerWorker::read_all(
    Connection link, std::vector<Bytes> commands, std::chrono::steady_clock::duration limit) const {
  auto write = writer_for(link);
  auto results = co_await read_all(std::move(write), std::move(commands), limit);
  co_return results;
}

asio::awaitable<ReadResult> AnswerWorker::read_with_timeout(
    CommandWriter write, Bytes command, std::chrono::steady_clock::duration limit) const {
  // This copy keeps the store alive across the suspensions below; no member is used after it.
  auto answers = answers_;
  auto read = co_await send_read(write, *answers, command, limit);
  auto result = co_await await_read(read, *answers);
  co_return result;
}

asio::awaitable<std::vector<ReadResult>> AnswerWorker::read_all(
    CommandWriter write, std::vector<Bytes> commands,
    std::chrono::steady_clock::duration limit) const {
  auto answers = answers_;
  auto executor = co_await asio::this_coro::executor;
  auto [results_tx, results_rx] = make_channel<IndexedResult>();
  // Each read starts waiting as soon as its command is out, so answers go straight to their
  // readers instead of piling up in the bounded store while earlier reads still wait.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto read = co_await send_read(write, *answers, commands[i], limit);
    asio::co_spawn(executor, wait_for_read(read, answers, i, results_tx), asio::detached);
  }
  std::vector<ReadResult> results(commands.size(),
                                  tl::unexpected(AnswerWorkerError::ReceiveTimeout));
  // Counts results rather than waiting for the channel to close, since `results_tx` is still held
  // here. If three reads finish in the order 2, 0, 1, each still lands in its own command's slot.
  for (std::size_t done = 0; done < commands.size(); ++done) {
    auto result = co_await results_rx.receive();
    if (!result) break;
    results[result->first] = std::move(result->second);
  }
  co_return results;
}

}  // namespace tarn
