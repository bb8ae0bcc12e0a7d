// Datagrams the kernel dropped on the UDP links' sockets because their receive queue was full.
// The kernel counts them per socket; they are read from the sockets themselves (SO_MEMINFO)
// only when the figures are asked for, so the reader pays nothing per datagram.
//
// A link's socket is watched from when the link is made until just before the socket closes;
// what it counted by then stays in the total. The kernel's counter starts at zero for every
// socket, so `current` starts again with a new link while `total` only grows. The kernel keeps
// 32 bits; each read carries a socket's count on in 64 bits, so a wrap between two reads is
// not lost (fewer than 2^32 drops apart).
//
// Thread safety: every member may be used from any thread. One mutex guards the watched
// descriptors, and a watch ends under it, so a read never meets a closed or reused descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarn {

class KernelDrops {
 public:
  struct Reading {
    // The newest watched socket's drops since it was watched; none while no socket is.
    std::optional<std::uint64_t> current;
    // Every watched socket's drops, those that closed included.
    std::uint64_t total = 0;
  };

  // Keeps one socket watched until destroyed (or moved from).
  class Watch {
   public:
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    friend class KernelDrops;
    Watch(std::shared_ptr<KernelDrops> drops, std::uint64_t key)
        : drops_(std::move(drops)), key_(key) {}
    void end();
    std::shared_ptr<KernelDrops> drops_;
    std::uint64_t key_ = 0;
  };

  // Starts counting what the kernel drops on socket `fd` from now on. `fd` must stay open
  // until the watch is gone.
  static Watch watch(std::shared_ptr<KernelDrops> drops, int fd);

  Reading read() const;

 private:
  struct Watched {
    std::uint64_t key;
    int fd;
    std::uint32_t last_raw;
    std::uint64_t count;
  };
  // Adds what the kernel counted on `socket` since the last look.
  static void catch_up(Watched& socket);
  void unwatch(std::uint64_t key);

  mutable std::mutex mutex_;
  mutable std::vector<Watched> watched_;  // oldest first
  std::uint64_t closed_total_ = 0;
  std::uint64_t next_key_ = 0;
};

}  // namespace tarn
