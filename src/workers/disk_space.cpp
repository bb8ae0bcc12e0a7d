/*
 * Measures free space on the file system of one path and turns a series of looks into a low or
 * not-low state. A look passes through the probe into `free_`, then `is_low` decides the state,
 * and a log line is written when that state differs from the one stored in `low_`. The two atomics
 * are the hand-over to `figures`, which takes no lock and so never waits for a slow probe.
 */
#include "workers/disk_space.h"

#include <sys/statvfs.h>

#include <utility>

#include <fmt/format.h>

#include "logging/log.h"

namespace tarn {

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::storager";

// "812.3 MiB (851754189 bytes)": readable at a glance, exact for a script.
std::string size_text(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = double(bytes) / 1024;
  std::size_t unit = 0;
  // The second condition stops at the last unit, so larger values stay in PiB. 1536 bytes leave
  // the loop at once as "1.5 KiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {} ({} bytes)", value, kUnits[unit], bytes);
}

double percent_free(const DiskSpaceWatch::Space& space) {
  return space.total == 0 ? 0.0 : 100.0 * double(space.free) / double(space.total);
}

}  // namespace

DiskSpaceWatch::DiskSpaceWatch(std::filesystem::path root, Probe probe)
    : root_(std::move(root)), probe_(std::move(probe)) {}

// Either limit is enough. With 100 GiB in total, 4 GiB free is low (400 < 500) and exactly 5 GiB
// is not (500 < 500 fails).
bool DiskSpaceWatch::is_low(const Space& space) {
  // free / total < 5 %, without the rounding of a division.
  return space.free < kLowBytes || space.free * 100 < space.total * kLowPercent;
}

std::optional<DiskSpaceWatch::Space> DiskSpaceWatch::statvfs_probe(
    const std::filesystem::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // The block counts are in units of `f_frsize`; the block size replaces it where the file system
  // reports zero.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return Space{.free = std::uint64_t(st.f_bavail) * unit,
               .total = std::uint64_t(st.f_blocks) * unit};
}

void DiskSpaceWatch::check(Clock::time_point now) {
  std::unique_lock lock(check_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (last_check_ && now - *last_check_ < kCheckPeriod) return;
  // Stamped before the probe, so a failed look also waits out the period before the next one.
  last_check_ = now;
  const auto space = probe_(root_);
  if (!space) {
    // `low_` keeps its value, so the next successful look is compared with the state before the
    // failure.
    free_.store(kUnknown, std::memory_order_relaxed);
    return;
  }
  free_.store(space->free, std::memory_order_relaxed);
  const bool low = is_low(*space);
  if (low == low_.load(std::memory_order_relaxed)) return;
  low_.store(low, std::memory_order_relaxed);
  const auto where = fmt::format("{:?}", root_.string());
  if (low) {
    TARN_WARN(
        kTarget, nullptr,
        fmt::format("Disk space is low on the file system of the output root {}: {} free of "
                    "{} ({:.1f} %); recording stops when it is full",
                    where, size_text(space->free), size_text(space->total), percent_free(*space)));
  } else {
    TARN_INFO(
        kTarget, nullptr,
        fmt::format("Disk space is no longer low on the file system of the output root {}: "
                    "{} free of {} ({:.1f} %)",
                    where, size_text(space->free), size_text(space->total), percent_free(*space)));
  }
}

DiskSpaceWatch::Figures DiskSpaceWatch::figures() const {
  Figures out;
  const auto free = free_.load(std::memory_order_relaxed);
  if (free != kUnknown) out.free_bytes = free;
  out.low = low_.load(std::memory_order_relaxed);
  return out;
}

}  // namespace tarn
