/*
 * Turns the kernel's 32-bit drop counters for a changing set of sockets into 64-bit totals.
 * Starting a watch records the socket's counter as a baseline; each later look adds the difference
 * and moves the baseline on. Ending a watch takes a final look and folds its count into the sum
 * for closed sockets.
 */
#include "connection/kernel_drops.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>

namespace tarn {

namespace {

// The socket's own drop counter; none when the kernel does not answer.
std::optional<std::uint32_t> raw_drops(int fd) {
  std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof meminfo;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &length) != 0) return std::nullopt;
  // A shorter answer would leave the drops slot at its initial zero, which would pass for a real
  // count.
  if (length < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) return std::nullopt;
  return meminfo[SK_MEMINFO_DROPS];
}

}  // namespace

KernelDrops::Watch::Watch(Watch&& other) noexcept
    : drops_(std::move(other.drops_)), key_(other.key_) {}

KernelDrops::Watch& KernelDrops::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    end();
    drops_ = std::move(other.drops_);
    key_ = other.key_;
  }
  return *this;
}

KernelDrops::Watch::~Watch() { end(); }

void KernelDrops::Watch::end() {
  if (drops_) drops_->unwatch(key_);
  drops_.reset();
}

KernelDrops::Watch KernelDrops::watch(std::shared_ptr<KernelDrops> drops, int fd) {
  std::lock_guard lock(drops->mutex_);
  const auto key = drops->next_key_++;
  drops->watched_.push_back(Watched{key, fd, raw_drops(fd).value_or(0), 0});
  // The returned watch shares ownership, so the mutex still exists when the lock is released after
  // this move.
  return Watch(std::move(drops), key);
}

// With last_raw 4294967290 and a new raw of 4, count grows by 10. A failed query changes neither
// field, so the next successful look covers the gap.
void KernelDrops::catch_up(Watched& socket) {
  const auto raw = raw_drops(socket.fd);
  if (!raw) return;
  // Unsigned difference: right across the kernel counter's wrap.
  socket.count += static_cast<std::uint32_t>(*raw - socket.last_raw);
  socket.last_raw = *raw;
}

void KernelDrops::unwatch(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(watched_.begin(), watched_.end(),
                            [key](const Watched& w) { return w.key == key; });
  if (found == watched_.end()) return;
  // The last look, while the descriptor is still open.
  catch_up(*found);
  closed_total_ += found->count;
  watched_.erase(found);
}

KernelDrops::Reading KernelDrops::read() const {
  std::lock_guard lock(mutex_);
  Reading reading{.current = std::nullopt, .total = closed_total_};
  for (auto& socket : watched_) {
    catch_up(socket);
    reading.total += socket.count;
  }
  if (!watched_.empty()) reading.current = watched_.back().count;
  return reading;
}

}  // namespace tarn
