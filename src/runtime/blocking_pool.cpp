/*
 * Runs queued jobs on threads that all loop in `work`, with one mutex guarding the queue, the
 * thread list and the counters. `enqueue` adds a job, then wakes a sleeper or starts a thread. An
 * extra thread that times out leaves its id in `finished_`, and a later `enqueue` or the
 * destructor joins it.
 */
#include "runtime/blocking_pool.h"

#include <algorithm>

namespace tarn {

// Raises `core` to at least 1 and `max` to at least that, so core 4 with max 2 allows 4 threads.
BlockingPool::BlockingPool(std::size_t core, std::size_t max, std::chrono::milliseconds idle_keep)
    : core_(std::max<std::size_t>(core, 1)),
      max_(std::max(max, std::max<std::size_t>(core, 1))),
      idle_keep_(idle_keep) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < core_; ++i) start_thread_locked(true);
}

BlockingPool::~BlockingPool() {
  std::deque<std::unique_ptr<AnyJob>> dropped;
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
    // Running jobs need the mutex to finish, and the wait releases it; joining while holding it
    // would deadlock.
    all_ended_.wait(lock, [this] { return alive_ == 0; });
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // `dropped` goes last, outside the lock: destroying a job may run arbitrary destructors.
}

void BlockingPool::enqueue(std::unique_ptr<AnyJob> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    // Every idle thread may already have been woken for an earlier job: count only those
    // that the queue does not claim yet.
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
    } else if (alive_ < max_) {
      // With one idle thread and two queued jobs, 1 < 2, so the second job gets a new thread.
      start_thread_locked(false);
    } else {
      wake_.notify_one();
    }
    join_finished_locked(ended);
  }
  for (auto& t : ended) t.join();
}

void BlockingPool::start_thread_locked(bool core) {
  ++alive_;
  peak_ = std::max(peak_, alive_);
  threads_.emplace_back([this, core] { work(core); });
}

void BlockingPool::join_finished_locked(std::vector<std::thread>& out) {
  if (finished_.empty()) return;
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      out.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void BlockingPool::work(bool core) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      bool woken = true;
      if (core) {
        wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      } else {
        woken = wake_.wait_for(lock, idle_keep_, [this] { return !queue_.empty() || stopping_; });
      }
      --idle_;
      // False only if the queue is still empty at the timeout, so a job arriving just then is
      // still run.
      if (!woken) {
        // An extra thread without work for a while: end, and let a later post join it.
        finished_.push_back(std::this_thread::get_id());
        break;
      }
    }
    if (stopping_) break;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job->run();
    } catch (...) {
    }
    // Destroyed while unlocked, since the job's destructor may itself call into the pool.
    job.reset();
    lock.lock();
  }
  if (--alive_ == 0) all_ended_.notify_all();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

std::size_t BlockingPool::peak_threads() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace tarn
