// Reaching every event of an acquisition stored in 100 small chunks, beside the same events
// stored in one chunk (raw fetch through `Acquisition::get` with a fresh handle per pass).
// Also shown, for scale: the same pass when every fetch walks the chunks from the first one
// (opening each chunk and reading its index size), as a handle without memory would.
//
// Prints "name: value unit" lines; the goal is chunk_access_ratio at most 1.5.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "acq/acquisition.h"
#include "acq/chunk_file.h"
#include "pass_times.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kChunks = 100;
constexpr std::uint64_t kEventsPerChunk = 200;
constexpr std::uint64_t kEvents = kChunks * kEventsPerChunk;
constexpr std::size_t kEventSize = 200;
constexpr std::string_view kMeta = "meta";

struct Fixture {
  fs::path root;
  fs::path one_chunk;
  fs::path many_chunks;

  Fixture() {
    std::string templ = (fs::temp_directory_path() / "tarn-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    root = templ;
    one_chunk = root / "one";
    many_chunks = root / "many";
    fill(one_chunk, kEvents);
    fill(many_chunks, kEventsPerChunk);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static void fill(const fs::path& dir, std::uint64_t per_chunk) {
    tarn::Metadata md(tarn::Params("falkenv3", 4, 8, 64), YAML::Node());
    if (!tarn::Acquisition::create(dir, md)) std::abort();
    tarn::Bytes event(kEventSize);
    for (std::uint64_t chunk = 0; chunk * per_chunk < kEvents; ++chunk) {
      auto w = tarn::WriteChunkFileBuilder().metadata(kMeta).open(dir, chunk);
      if (!w) std::abort();
      for (std::uint64_t i = 0; i < per_chunk; ++i) {
        event[0] = std::uint8_t(i);
        if (!w->write(event)) std::abort();
      }
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void reach_all(benchmark::State& state, const fs::path& dir) {
  for (auto _ : state) {
    auto acq = tarn::Acquisition::open(dir).value();
    const std::uint64_t n = acq.len().value();
    if (n != kEvents) state.SkipWithError("wrong event count");
    std::size_t bytes = 0;
    for (std::uint64_t i = 0; i < n; ++i) bytes += acq.get(i).value().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * kEvents));
}

// One fetch as done without remembered chunks: open chunks from the first, counting.
tarn::Bytes get_walking(const fs::path& dir, std::uint64_t n) {
  for (std::uint64_t chunk = 0;; ++chunk) {
    auto r = tarn::ReadChunkFile::open_with_index(dir, chunk).value();
    const std::uint64_t count = r.len().value();
    if (n < count) return r.get(n).value();
    n -= count;
  }
}

void BM_OneChunk(benchmark::State& state) { reach_all(state, fixture().one_chunk); }
void BM_HundredChunks(benchmark::State& state) { reach_all(state, fixture().many_chunks); }
void BM_HundredChunksWalking(benchmark::State& state) {
  const auto& dir = fixture().many_chunks;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (std::uint64_t i = 0; i < kEvents; ++i) bytes += get_walking(dir, i).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * kEvents));
}

BENCHMARK(BM_OneChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HundredChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HundredChunksWalking)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();
  PassTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const char* name) -> std::optional<double> {
    auto seconds = reporter.real(name);
    if (!seconds) return std::nullopt;
    return double(kEvents) / *seconds;
  };
  auto one = rate("BM_OneChunk");
  auto many = rate("BM_HundredChunks");
  // A fixed iteration count becomes part of the run's name.
  auto walking = rate("BM_HundredChunksWalking/iterations:2");
  if (one) std::cout << fmt::format("chunk_access_one_chunk: {:.0f} events/s\n", *one);
  if (many) std::cout << fmt::format("chunk_access_100_chunks: {:.0f} events/s\n", *many);
  if (walking)
    std::cout << fmt::format("chunk_access_100_chunks_walking: {:.0f} events/s\n", *walking);
  if (one && many)
    std::cout << fmt::format("chunk_access_ratio: {:.3f} (goal <= 1.5)\n", *one / *many);
  // Processor time (user and system) is steadier than wall time on a shared machine.
  auto cpu_one = reporter.cpu("BM_OneChunk");
  auto cpu_many = reporter.cpu("BM_HundredChunks");
  if (cpu_one && cpu_many) {
    std::cout << fmt::format("chunk_access_ratio_cpu: {:.3f} (goal <= 1.5)\n",
                             *cpu_many / *cpu_one);
  }
  benchmark::Shutdown();
  return 0;
}
