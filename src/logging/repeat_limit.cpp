#include "logging/repeat_limit.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

namespace tarn::log {

namespace {

constexpr unsigned count_bits = 20;
// Set while the thread that opened the window takes the count of the earlier ones: a record
// of the new window waits for it, so that the count taken never includes its own drops.
constexpr std::uint64_t opening_bit = std::uint64_t{1} << (count_bits - 1);
constexpr std::uint64_t count_mask = opening_bit - 1;

constexpr std::uint64_t window_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(repeat_window).count());
}

std::atomic<SummaryWriter> g_summary_writer{nullptr};

}  // namespace

std::uint64_t coarse_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

void set_summary_writer(SummaryWriter writer) {
  g_summary_writer.store(writer, std::memory_order_release);
}

std::uint64_t repeat_key(std::string_view target, std::string_view span_name) {
  // FNV-1a; the separator keeps ("ab", "c") apart from ("a", "bc").
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  };
  mix(target);
  mix(std::string_view("\0", 1));
  mix(span_name);
  return h == 0 ? 1 : h;
}

RepeatLane::Admission RepeatLane::admit(std::uint64_t now_ns, std::uint64_t window,
                                        std::uint32_t burst) {
  const std::uint64_t now_window = now_ns / window;
  std::uint64_t old = state_.load(std::memory_order_relaxed);
  for (;;) {
    // A thread that read the clock a moment before another may still see its window as
    // current: it then counts in the newer one, never moving the window back.
    if ((old >> count_bits) < now_window) {
      if (state_.compare_exchange_weak(old, (now_window << count_bits) | opening_bit | 1,
                                       std::memory_order_acq_rel)) {
        const auto before = take_suppressed();
        state_.fetch_and(~opening_bit, std::memory_order_acq_rel);
        return Admission{true, before, false};
      }
      continue;
    }
    if (old & opening_bit) {
      // For the few instructions of the opener's take (rare: once per window and lane).
      std::this_thread::yield();
      old = state_.load(std::memory_order_acquire);
      continue;
    }
    if ((old & count_mask) >= burst) break;
    if (state_.compare_exchange_weak(old, old + 1, std::memory_order_relaxed)) {
      return Admission{true, 0, false};
    }
  }
  const bool first = suppressed_.fetch_add(1, std::memory_order_acq_rel) == 0;
  return Admission{false, 0, first};
}

// Reports the bursts that went quiet: each lane handed over waits until the end of the window
// in which its burst began; if its count is still unreported then (no later record of the
// lane took it), the reporter writes the summary. One thread for the process,
// started by the first burst and sleeping on a condition variable while nothing waits.
class RepeatReporter {
 public:
  static RepeatReporter& instance() {
    static const bool created = [] {
      current() = new RepeatReporter;
      // A forked child has none of the parent's threads, so it needs a reporter of its own.
      // The parent's is left alone: a thread that no longer exists may hold its mutex.
      ::pthread_atfork(nullptr, nullptr, [] { current() = new RepeatReporter; });
      return true;
    }();
    static_cast<void>(created);
    return *current();
  }

  void hand_over(const CallSite& site, RepeatLane& lane, std::uint64_t due_ns) {
    if (lane.listed_.exchange(true, std::memory_order_acq_rel)) return;
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(Waiting{&site, &lane, due_ns});
      if (!started_) {
        started_ = true;
        // Lives as long as the process, like the logger it writes to.
        std::thread([this] { run(); }).detach();
      }
    }
    changed_.notify_one();
  }

 private:
  struct Waiting {
    const CallSite* site;
    RepeatLane* lane;
    std::uint64_t due_ns;
  };

  static RepeatReporter*& current() {
    static RepeatReporter* r = nullptr;
    return r;
  }

  void run() {
    std::unique_lock lock(mutex_);
    std::vector<Waiting> due;
    for (;;) {
      changed_.wait(lock, [this] { return !waiting_.empty(); });
      std::uint64_t earliest = UINT64_MAX;
      for (const Waiting& w : waiting_) earliest = std::min(earliest, w.due_ns);
      const std::uint64_t now = coarse_now_ns();
      if (now < earliest) {
        // The coarse clock may lag by a few ms; waking early only means waiting again.
        changed_.wait_for(lock,
                          std::chrono::nanoseconds(earliest - now) + std::chrono::milliseconds(2));
        continue;
      }
      std::erase_if(waiting_, [&](const Waiting& w) {
        if (w.due_ns > now) return false;
        due.push_back(w);
        return true;
      });
      lock.unlock();
      for (const Waiting& w : due) {
        // Cleared before taking the count: a record dropped after the take hands the lane
        // over again, one dropped before it is in the count.
        w.lane->listed_.store(false, std::memory_order_release);
        const std::uint64_t count = w.lane->take_suppressed();
        const SummaryWriter writer = g_summary_writer.load(std::memory_order_acquire);
        if (count > 0 && writer != nullptr) writer(*w.site, count);
      }
      due.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Waiting> waiting_;
  bool started_ = false;
};

RepeatLane& CallSite::lane(std::uint64_t key) {
  for (RepeatLane& l : lanes_) {
    std::uint64_t held = l.key_.load(std::memory_order_relaxed);
    if (held == key) return l;
    if (held == 0 &&
        (l.key_.compare_exchange_strong(held, key, std::memory_order_relaxed) || held == key)) {
      return l;
    }
  }
  return lanes_[key % lanes];
}

CallSite::Admission CallSite::admit(std::uint64_t key) {
  const std::uint64_t now = coarse_now_ns();
  RepeatLane& l = lane(key);
  Admission a = l.admit(now, window_ns(), repeat_burst);
  if (a.first_suppressed) {
    RepeatReporter::instance().hand_over(*this, l, (now / window_ns() + 1) * window_ns());
  }
  return a;
}

}  // namespace tarn::log
