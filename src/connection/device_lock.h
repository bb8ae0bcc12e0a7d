// The lock of one open device (serial port, D2XX or D3XX device): held for the duration of
// one call into the device, and granted in the order it was asked for.
//
// A plain mutex lets the reader, which takes the lock again right after each read, win
// over a command that has been waiting: commands could wait for many reads. Tickets make a
// command that asked during a read the next holder.
//
// Thread safety: lock and unlock from any thread; meets the Lockable requirements, so
// std::lock_guard and std::unique_lock work with it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarn {

class DeviceLock {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace tarn
