// The answer worker: a task that consumes register-read answers from the package worker.
// It has no command channel; it ends by itself once every sender of the answers channel is
// gone. `start` spawns the task and returns at once.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "runtime/task.h"
#include "workers/bytes.h"

namespace tarn {

class AnswerWorker {
 public:
  AnswerWorker(BytesReceiver answers_rx, std::size_t capacity);
  ~AnswerWorker();

  boost::asio::awaitable<void> start();

 private:
  BytesReceiver answers_rx_;
  std::size_t capacity_;
  Task task_;
};

}  // namespace tarn
