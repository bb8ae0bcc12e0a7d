// A dedicated thread that writes queued lines to a sink, so that logging threads never
// wait for the disk.
//
// `push` never blocks on the sink: it holds the queue's mutex only to append, and drops the
// line when `capacity` lines are already waiting. The thread takes lines in the order they
// were queued. Destroying the writer lets the thread write what is still queued, then joins
// it (so a sink that never returns makes destruction wait).
// Thread safety: `push` may be called from any thread; the sink is only ever called from the
// writer's own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarn::log {

// Where the background writer puts its lines.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write_line(std::string_view line) = 0;
  virtual void maintain() {}
};

class BackgroundWriter {
 public:
  static constexpr std::size_t default_capacity = 128'000;

  explicit BackgroundWriter(std::unique_ptr<LineSink> sink,
                            std::size_t capacity = default_capacity);
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // False when the line was dropped because the queue is full.
  bool push(std::string line);
  // Never blocks on the sink; requests made while one is pending are merged.
  void request_maintenance();

 private:
  void run();

  std::unique_ptr<LineSink> sink_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  // Lines queued but not yet handed to the sink, including those the thread has already
  // taken off `queue_` in its current batch: the bound is on lines waiting, not on how the
  // thread batches them.
  std::atomic<std::size_t> waiting_{0};
  bool maintenance_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarn::log
