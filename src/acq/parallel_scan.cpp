/*
 * Decides how many threads share a scan and which indices each one reads.
 */
#include "acq/parallel_scan.h"

namespace tarn::detail {

std::size_t scan_threads(std::size_t indices) {
  // The core count may be reported as 0, hence the floor of 1.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = (indices + kIndicesPerScanThread - 1) / kIndicesPerScanThread;
  return std::clamp<std::size_t>(wanted, 1, std::min(kMaxScanThreads, cores));
}

std::pair<std::size_t, std::size_t> part_bounds(std::size_t count, std::size_t parts,
                                                std::size_t p) {
  // Rounded up: 10 items in 4 parts give 3, 3, 3 and 1.
  const std::size_t per = (count + parts - 1) / std::max<std::size_t>(parts, 1);
  return {std::min(count, p * per), std::min(count, (p + 1) * per)};
}

}  // namespace tarn::detail
