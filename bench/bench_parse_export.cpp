// Native throughput of the steps behind Python iteration and CSV export: parsing falkenv3
// events (4 channels x 8 windows x 64 samples) and exporting 20,000 of them to CSV files in
// groups of 1000. The Python-level comparisons (NumPy reader, pandas) live in the Python
// benchmarks; these figures show how much of that budget the native side uses.
//
// Prints "name: value unit" lines.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acq/acquisition.h"
#include "acq/chunk_file.h"
#include "acq/csv_export.h"
#include "acq/parse/parser.h"
#include "pass_times.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kEvents = 20000;
constexpr int kChannels = 4, kWindows = 8, kSamples = 64;

// Builds event n as three header words, then for each window and channel one label word and 64
// samples, then a closing word: 3 + 8 * 4 * 65 + 1 = 2084 words, or 4168 bytes. The contents
// depend on n alone, so each run measures the same data.
tarn::Bytes make_event(std::uint64_t n) {
  std::vector<std::uint16_t> words = {0x1111, 0x2222, 0x3333};
  for (int k = 0; k < kWindows; ++k)
    for (int c = 0; c < kChannels; ++c) {
      // Labels wrap at 256, the window count given to Params in create: event 255 has label 255 in
      // its first window and 0 in its second.
      const int label = static_cast<int>((n + k) % 256);
      // The channel sits above the 8-bit label, which is itself shifted left once: channel 3 with
      // label 5 gives 0x0600 | 0x000A = 0x060A.
      words.push_back(static_cast<std::uint16_t>((c << 9) | (label << 1)));
      for (int s = 0; s < kSamples; ++s)
        words.push_back(
            static_cast<std::uint16_t>(((400 + (n * 7 + c * 13 + s * 3) % 1200) & 4095) << 1));
    }
  words.push_back(0xFFFF);
  tarn::Bytes out;
  // Words go out high byte first.
  for (auto w : words) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

// Holds the same events twice: in chunk 0 of an acquisition on disk, for the export, and in raw
// (about 83 MB), so that parsing is timed without file reads. root must stay declared before acq,
// whose initializer uses it.
struct Fixture {
  fs::path root;
  tarn::Acquisition acq;
  std::vector<tarn::Bytes> raw;

  static fs::path make_root() {
    std::string templ = (fs::temp_directory_path() / "tarn-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    return templ;
  }

  Fixture() : root(make_root()), acq(create(root / "run")) {
    auto w = tarn::WriteChunkFileBuilder().metadata(std::string_view("m")).open(acq.path(), 0);
    if (!w) std::abort();
    for (std::uint64_t n = 0; n < kEvents; ++n) {
      raw.push_back(make_event(n));
      if (!w->write(raw.back())) std::abort();
    }
  }
  ~Fixture() {
    // With an error code, a failed removal does not throw out of the destructor. The CSV output
    // lies under root and goes with it.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static tarn::Acquisition create(const fs::path& dir) {
    tarn::Metadata md(tarn::Params("falkenv3", kChannels, 256, kSamples), YAML::Node());
    auto acq = tarn::Acquisition::create(dir, md);
    if (!acq) std::abort();
    return *acq;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Parse(benchmark::State& state) {
  auto& f = fixture();
  auto parser = tarn::Parser::for_params(f.acq.metadata()->params).value();
  // One event object is reused for all calls, so the timing is of parsing into an existing object.
  tarn::Event event;
  for (auto _ : state) {
    for (const auto& bytes : f.raw)
      if (!parser.parse_into(bytes, event)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * kEvents));
}

std::uint64_t g_csv_bytes = 0;

void BM_ExportCsv(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::uint64_t> indices(kEvents);
  std::iota(indices.begin(), indices.end(), 0);
  tarn::Corrections corrections{f.acq.metadata()->params, std::nullopt};
  const fs::path out = f.root / "csv";
  // The library may call this function several times while it settles the iteration count; an
  // existing directory is no error here.
  fs::create_directories(out);
  for (auto _ : state)
    if (!tarn::export_csv_from_acq(f.acq, indices, corrections, out))
      state.SkipWithError("export failed");
  // Reset on each call, so that sizes from an earlier call are not added in. main reads the last
  // total for its MB/s figure.
  g_csv_bytes = 0;
  for (const auto& entry : fs::directory_iterator(out)) g_csv_bytes += entry.file_size();
  state.SetBytesProcessed(std::int64_t(state.iterations() * g_csv_bytes));
}

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportCsv)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the events and the acquisition now, so that this work does not fall into the first
  // benchmark.
  fixture();
  PassTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A benchmark left out by a command-line filter has no time, and its lines are not printed.
  if (auto seconds = reporter.real("BM_Parse")) {
    std::cout << fmt::format("native_parse_falkenv3_4x8x64: {:.0f} events/s\n",
                             double(kEvents) / *seconds);
  }
  if (auto seconds = reporter.real("BM_ExportCsv")) {
    std::cout << fmt::format("native_export_csv: {:.1f} MB/s\n",
                             double(g_csv_bytes) / 1e6 / *seconds);
    std::cout << fmt::format("native_export_csv_events: {:.0f} events/s\n",
                             double(kEvents) / *seconds);
  }
  benchmark::Shutdown();
  return 0;
}
