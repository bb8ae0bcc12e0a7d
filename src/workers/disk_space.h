// The free space of the output root's file system, watched so that a disk filling up under a
// recording is noticed before writing fails.
//
// The space is low when less than 1 GiB or less than 5 % of the file system is free for
// unprivileged users (statvfs's f_bavail, what the server itself may still write). `check`
// looks at most once per `kCheckPeriod` (one statvfs; calls in between return at once), and
// logs one WARN when the space becomes low and one INFO when it is no longer low, never a line
// per look. A look that fails (the root went away) changes nothing but makes the free bytes
// unknown. `figures` reads what the last look found, without a system call.
//
// Call `check` from threads that may block (the storage writer, the blocking pool), never from
// the runtime's threads: statvfs on a stalled network file system can take long. Thread safety:
// every member from any thread; a `check` that finds another one looking returns at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace tarn {

class DiskSpaceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kLowBytes = std::uint64_t(1) << 30;
  static constexpr std::uint64_t kLowPercent = 5;
  static constexpr std::chrono::seconds kCheckPeriod{1};

  struct Space {
    std::uint64_t free = 0;   // bytes available to unprivileged users
    std::uint64_t total = 0;  // bytes of the whole file system
  };
  // One look at the file system holding a path; none when it cannot be looked at.
  using Probe = std::function<std::optional<Space>(const std::filesystem::path&)>;

  struct Figures {
    std::optional<std::uint64_t> free_bytes;  // none before the first look or after a failed one
    bool low = false;
  };

  // `probe` stands in for statvfs in tests.
  explicit DiskSpaceWatch(std::filesystem::path root, Probe probe = statvfs_probe);

  // Looks again when the last look is at least `kCheckPeriod` old (or there was none).
  void check(Clock::time_point now = Clock::now());
  Figures figures() const;

  static bool is_low(const Space& space);
  static std::optional<Space> statvfs_probe(const std::filesystem::path& path);

 private:
  std::filesystem::path root_;
  Probe probe_;
  std::mutex check_mutex_;  // held for one look
  std::optional<Clock::time_point> last_check_;
  static constexpr std::uint64_t kUnknown = UINT64_MAX;
  std::atomic<std::uint64_t> free_{kUnknown};
  std::atomic<bool> low_{false};
};

}  // namespace tarn
