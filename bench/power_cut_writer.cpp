// The writer of the power-cut test (bench/power_cut.py): appends numbered events to the chunk
// files of a directory with `WriteChunkFile`, as the storage writer does (a new chunk before
// the capacity, the cut about 20 ms after a pause), at a steady rate until it is killed.
//
// Event k is `--event-size` bytes: k as u64 little-endian, then bytes (k * 131 + j) % 251 + 1,
// never zero, so a reader tells an intact event from a zeroed or foreign one by itself. After
// each accepted event the count of accepted events is stored in the first 8 bytes of
// `--progress` (a file outside the file system under test, mapped shared), so whoever stops
// this process knows how many events it had handed over.
//
// Usage: power_cut_writer DIR --progress FILE [--rate MB/s] [--event-size BYTES]
//        [--capacity BYTES] [--unsynced]
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "acq/chunk_file.h"

namespace {

void fill_event(std::vector<std::uint8_t>& event, std::uint64_t k) {
  for (std::size_t j = 0; j < event.size(); ++j) event[j] = std::uint8_t((k * 131 + j) % 251 + 1);
  for (std::size_t i = 0; i < 8 && i < event.size(); ++i) event[i] = std::uint8_t(k >> (8 * i));
}

int usage() {
  std::fprintf(stderr,
               "usage: power_cut_writer DIR --progress FILE [--rate MB/s] [--event-size BYTES] "
               "[--capacity BYTES] [--unsynced]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::filesystem::path dir = argv[1];
  std::string progress_path;
  double rate_mb = 100;
  std::size_t event_size = 4102;
  std::uint64_t capacity = 100'000'000;
  bool durable = true;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--progress" && has_value) {
      progress_path = argv[++i];
    } else if (arg == "--rate" && has_value) {
      rate_mb = std::atof(argv[++i]);
    } else if (arg == "--event-size" && has_value) {
      event_size = std::size_t(std::atoll(argv[++i]));
    } else if (arg == "--capacity" && has_value) {
      capacity = std::uint64_t(std::atoll(argv[++i]));
    } else if (arg == "--unsynced") {
      durable = false;
    } else {
      return usage();
    }
  }
  if (progress_path.empty() || event_size < 8 || rate_mb <= 0) return usage();

  const int progress_fd =
      ::open(progress_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (progress_fd < 0 || ::ftruncate(progress_fd, 8) != 0) {
    std::perror("progress file");
    return 1;
  }
  void* mapped = ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, progress_fd, 0);
  if (mapped == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  auto* accepted = static_cast<std::atomic<std::uint64_t>*>(mapped);

  using Clock = std::chrono::steady_clock;
  const auto per_event = std::chrono::duration<double>(double(event_size) / (rate_mb * 1e6));
  const auto started = Clock::now();
  std::optional<tarn::WriteChunkFile> chunk;
  std::uint64_t next_chunk = 0;
  std::vector<std::uint8_t> event(event_size);
  for (std::uint64_t k = 0;; ++k) {
    const auto due = started + std::chrono::duration_cast<Clock::duration>(per_event * double(k));
    if (Clock::now() < due) {
      // Ahead of the rate: a pause longer than the storage writer's idle time ends in a cut.
      if (chunk && due - Clock::now() > std::chrono::milliseconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!chunk->truncate()) return 3;
      }
      std::this_thread::sleep_until(due);
    }
    fill_event(event, k);
    if (chunk && chunk->last_event_offset() + event.size() >= chunk->capacity()) chunk.reset();
    if (!chunk) {
      auto opened = tarn::WriteChunkFileBuilder()
                        .capacity(capacity)
                        .durable(durable)
                        .metadata("power cut test\n")
                        .open(dir, next_chunk++);
      if (!opened) {
        std::fprintf(stderr, "open chunk: %s\n", opened.error().diagnostic().c_str());
        return 1;
      }
      chunk.emplace(std::move(*opened));
    }
    if (auto written = chunk->write(event); !written) {
      std::fprintf(stderr, "write: %s\n", written.error().diagnostic().c_str());
      return 1;
    }
    accepted->store(k + 1, std::memory_order_release);
  }
}
