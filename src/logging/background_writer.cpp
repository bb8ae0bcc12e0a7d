/*
 * Moves lines from a shared queue to a sink on one thread. Producers append under the mutex and
 * signal `ready_`. The loop in `run` swaps the whole queue out and calls the sink with the mutex
 * released.
 */
#include "logging/background_writer.h"

#include <utility>

namespace tarn::log {

// `thread_` is declared last, so the queue, mutex and flags exist before `run` touches them.
BackgroundWriter::BackgroundWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity), thread_([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

bool BackgroundWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.load(std::memory_order_relaxed) >= capacity_) return false;
    queue_.push_back(std::move(line));
    waiting_.fetch_add(1, std::memory_order_relaxed);
  }
  ready_.notify_one();
  return true;
}

void BackgroundWriter::request_maintenance() {
  {
    std::lock_guard lock(mutex_);
    maintenance_ = true;
  }
  ready_.notify_one();
}

void BackgroundWriter::run() {
  std::deque<std::string> batch;
  for (;;) {
    bool maintain = false;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || maintenance_ || !queue_.empty(); });
      maintain = std::exchange(maintenance_, false);
      if (queue_.empty() && !maintain) return;  // stopping, and everything queued is written
      // Take the whole batch so that loggers only ever contend for a short append.
      batch.swap(queue_);
    }
    // Maintenance comes before the lines swapped out with the request, so those lines reach the
    // sink after it.
    if (maintain) sink_->maintain();
    for (const std::string& line : batch) {
      waiting_.fetch_sub(1, std::memory_order_relaxed);
      sink_->write_line(line);
    }
    batch.clear();
  }
}

}  // namespace tarn::log
