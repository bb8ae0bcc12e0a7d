// A pool of threads for short blocking jobs (file work of endpoints, system figures) that one
// kind of slow job cannot take over.
//
// `core` threads live as long as the pool. When a job arrives and no thread is idle, another
// thread is started, up to `max`; such extra threads end after `idle_keep` without work. So a
// job that blocks for long (a file on a stalled disk, a directory walk over thousands of
// entries) holds only the thread it runs on: the next job gets a thread of its own as long as
// fewer than `max` are busy. Jobs beyond `max` wait and run in the order they were posted.
//
// Destroying the pool drops the jobs that have not started and waits for the running ones.
//
// Thread safety: `post` and the figures may be called from any thread, also from a job.
// The pool must not be destroyed from one of its own jobs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarn {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t core = 2, std::size_t max = 64,
                        std::chrono::milliseconds idle_keep = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` (any move-only callable taking no arguments). Exceptions it throws are
  // swallowed; wrap the job to carry them elsewhere.
  template <class F>
  void post(F job) {
    enqueue(std::make_unique<Job<std::decay_t<F>>>(std::move(job)));
  }

  // Threads alive now (busy or idle), and the most that were ever alive at once.
  std::size_t threads() const;
  std::size_t peak_threads() const;

 private:
  struct AnyJob {
    virtual ~AnyJob() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Job final : AnyJob {
    explicit Job(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };

  void enqueue(std::unique_ptr<AnyJob> job);
  void work(bool core);
  void start_thread_locked(bool core);
  void join_finished_locked(std::vector<std::thread>& out);

  const std::size_t core_;
  const std::size_t max_;
  const std::chrono::milliseconds idle_keep_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_ended_;
  std::deque<std::unique_ptr<AnyJob>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // extra threads that ended; joined later
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  std::size_t peak_ = 0;
  bool stopping_ = false;
};

}  // namespace tarn
