// Counts the commands written to one device link, so that its reader, resting between
// reads while the board is quiet, reads again as soon as a command went out (its answer is
// on the way) instead of at the end of its rest.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarn {

class SendSignal {
 public:
  // After each send, successful or not.
  void notify() {
    {
      std::lock_guard guard(mutex_);
      ++sends_;
    }
    sent_.notify_all();
  }
  std::uint64_t sends() const {
    std::lock_guard guard(mutex_);
    return sends_;
  }
  // Returns once more than `seen` sends were made, or after `limit`.
  void wait_after(std::uint64_t seen, std::chrono::milliseconds limit) const {
    std::unique_lock guard(mutex_);
    sent_.wait_for(guard, limit, [&] { return sends_ > seen; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable sent_;
  std::uint64_t sends_ = 0;
};

}  // namespace tarn
