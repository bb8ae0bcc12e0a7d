#include "acq/parallel_scan.h"

namespace tarn::detail {

std::size_t scan_threads(std::size_t indices) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = (indices + kIndicesPerScanThread - 1) / kIndicesPerScanThread;
  return std::clamp<std::size_t>(wanted, 1, std::min(kMaxScanThreads, cores));
}

}  // namespace tarn::detail
