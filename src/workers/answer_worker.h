// The answer worker and register reads.
//
// The worker is a task that takes the answers the packager cuts from the board's stream
// off the answers channel and keeps them in the answer store; it ends by itself once every
// sender of that channel is gone. A register read stamps its command with a fresh command
// id, removes any stale answer under that key, writes the command to the link and waits for
// the answer with that key, up to a time limit. `read_all` runs one read per command at the
// same time: ids and writes go in command order, and n reads take about one time limit in
// total, not n.
//
// Thread safety: `start` is called once; every other member may be called from any
// coroutine concurrently (the store is shared and locked).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "runtime/task.h"
#include "workers/answer_store.h"
#include "workers/bytes.h"
#include "workers/worker_errors.h"

namespace tarn {

using ReadResult = tl::expected<Bytes, AnswerWorkerError>;

class Connection;

// Writes one command to the board; false when the link did not take it.
using CommandWriter = std::function<boost::asio::awaitable<bool>(const Bytes&)>;

class AnswerWorker {
 public:
  AnswerWorker(BytesReceiver answers_rx, std::size_t capacity);
  // The task is left running: it ends by itself once the answers channel has no sender.
  ~AnswerWorker();

  // Spawns the worker's task and returns at once.
  boost::asio::awaitable<void> start();
  // Empties the store; reads waiting now keep waiting for new answers.
  void reset() const;
  const std::shared_ptr<Answers>& answers() const { return answers_; }

  // Writes `command` with the link's own send, bypassing the connection worker.
  static boost::asio::awaitable<bool> send_command(Connection link, Bytes command);
  // The writer that sends on `link`.
  static CommandWriter writer_for(const Connection& link);

  boost::asio::awaitable<ReadResult> read_with_timeout(
      Connection link, Bytes command, std::chrono::steady_clock::duration limit) const;
  boost::asio::awaitable<std::vector<ReadResult>> read_all(
      Connection link, std::vector<Bytes> commands,
      std::chrono::steady_clock::duration limit) const;

  // The same with any writer (a link, or a stand-in in tests).
  boost::asio::awaitable<ReadResult> read_with_timeout(
      CommandWriter write, Bytes command, std::chrono::steady_clock::duration limit) const;
  // One result per command, in command order.
  boost::asio::awaitable<std::vector<ReadResult>> read_all(
      CommandWriter write, std::vector<Bytes> commands,
      std::chrono::steady_clock::duration limit) const;

 private:
  BytesReceiver answers_rx_;
  std::shared_ptr<Answers> answers_;
  Task task_;
};

}  // namespace tarn
