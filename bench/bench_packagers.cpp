// Packager throughput on the Gralion family's stream: 74-byte packets (6 header bytes with
// the stamp, 33 ADC-like 16-bit words of body, the stop word FA 5A), 16 packets per event,
// a register-read answer after every 64th event, fed in 1484-byte chunks (one UDP
// datagram's payload). The same bytes go through the Gralion packager (cut + assemble) and
// the default packager (cut only), the baseline of the same run.
//
// Two figures per variant:
// - pass: the work of the loop without its channels (append the chunk, cut, hand the events
//   on; for Gralion, assemble the packets), in processor time of the one thread;
// - task: the whole packager task on a runtime, from its start until the last complete event
//   has been taken off the event channel by a consumer thread, in real time and in processor
//   time of the whole process (the runtime's threads and the consumer; on a busy machine the
//   real time also counts other programs). All chunks are queued before the task starts, so
//   no figure waits for the board.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pass_times.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "workers/gralion_packager.h"
#include "workers/packager.h"
#include "workers/packager_task.h"

using tarn::Bytes;

namespace {

constexpr std::size_t kPacketBytes = 74;
constexpr std::size_t kPacketsPerEvent = 16;
constexpr std::size_t kEvents = 50000;  // about 59 MB
constexpr std::size_t kChunkBytes = 1484;
const Bytes kEventStop{0xFA, 0x5A};
const Bytes kAnswerStop{0xCA, 0xFE};

struct Stream {
  Bytes bytes;
  std::vector<Bytes> chunks;
  std::size_t answers = 0;
};

const Stream& stream() {
  static const Stream s = [] {
    std::mt19937 rng(3);
    Stream s;
    s.bytes.reserve(kEvents * (kPacketsPerEvent * kPacketBytes + 16));
    for (std::size_t e = 0; e < kEvents; ++e) {
      // Never so close to the 24-bit end that a stamp of the event wraps.
      const std::uint32_t base = static_cast<std::uint32_t>((e * 7919) % (0xFFFFFF - 1000));
      for (std::size_t p = 0; p < kPacketsPerEvent; ++p) {
        const std::uint32_t stamp = base + static_cast<std::uint32_t>(p * 40);
        const Bytes head{0x00,
                         static_cast<std::uint8_t>(p),
                         static_cast<std::uint8_t>(stamp >> 20),
                         static_cast<std::uint8_t>(stamp >> 12),
                         static_cast<std::uint8_t>((stamp >> 8) & 0x0F),
                         static_cast<std::uint8_t>(stamp)};
        const std::size_t at = s.bytes.size();
        s.bytes.insert(s.bytes.end(), head.begin(), head.end());
        while (s.bytes.size() - at < kPacketBytes - kEventStop.size()) {
          const unsigned word = rng() % 4096;
          s.bytes.push_back(static_cast<std::uint8_t>(word >> 8));
          s.bytes.push_back(static_cast<std::uint8_t>(word));
        }
        // No stop word inside a packet, so that the counts are exact.
        for (std::size_t i = at; i + 1 < s.bytes.size(); ++i) {
          if ((s.bytes[i] == 0xFA && s.bytes[i + 1] == 0x5A) ||
              (s.bytes[i] == 0xCA && s.bytes[i + 1] == 0xFE))
            s.bytes[i] = 0x00;
        }
        s.bytes.insert(s.bytes.end(), kEventStop.begin(), kEventStop.end());
      }
      if (e % 64 == 63) {
        const Bytes answer{0xAD, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x07, 0xCA, 0xFE};
        s.bytes.insert(s.bytes.end(), answer.begin(), answer.end());
        ++s.answers;
      }
    }
    for (std::size_t at = 0; at < s.bytes.size(); at += kChunkBytes) {
      const std::size_t take = std::min(kChunkBytes, s.bytes.size() - at);
      s.chunks.emplace_back(s.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            s.bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
    }
    return s;
  }();
  return s;
}

const tarn::PackagerConfig kGralion{"gralionv1_evalr2", kEventStop, kAnswerStop};
const tarn::PackagerConfig kDefault{"falkenv3", kEventStop, kAnswerStop};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "wrong result: %s\n", what);
    std::exit(1);
  }
}

void BM_PassGralion(benchmark::State& state) {
  const auto& s = stream();
  for (auto _ : state) {
    tarn::PackageBuffer buffer;
    tarn::GralionAssembler assembler;
    std::size_t events = 0, answers = 0;
    for (const auto& chunk : s.chunks) {
      buffer.append(chunk);
      auto packages = buffer.cut(kGralion);
      for (const auto& packet : packages.events) {
        auto step = assembler.add(packet);
        if (step.complete) {
          ++events;
          Bytes handed_on = std::move(*step.complete);
          benchmark::DoNotOptimize(handed_on.data());
        }
      }
      answers += packages.answers.size();
    }
    events += assembler.take_pending().has_value();
    check(events == kEvents && answers == s.answers, "gralion pass");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}

void BM_PassDefault(benchmark::State& state) {
  const auto& s = stream();
  for (auto _ : state) {
    tarn::PackageBuffer buffer;
    std::size_t events = 0, answers = 0;
    for (const auto& chunk : s.chunks) {
      buffer.append(chunk);
      auto packages = buffer.cut(kDefault);
      for (auto& event : packages.events) {
        Bytes handed_on = std::move(event);
        benchmark::DoNotOptimize(handed_on.data());
        ++events;
      }
      answers += packages.answers.size();
    }
    check(events == kEvents * kPacketsPerEvent && answers == s.answers, "default pass");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}

double process_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best processor seconds of a task run, per variant.
std::map<std::string, double> g_task_cpu;

// Seconds from the task's start until `expected` events have been received.
double task_seconds(const tarn::PackagerConfig& config, std::size_t expected) {
  const auto& s = stream();
  tarn::Runtime rt(2);
  auto [data_tx, data_rx] = tarn::make_channel<Bytes>();
  auto [events_tx, events_rx] = tarn::make_channel<Bytes>();
  auto [answers_tx, answers_rx] = tarn::make_channel<Bytes>();
  for (const auto& chunk : s.chunks) data_tx.send(chunk);
  tarn::PackagerChannels channels{data_rx, events_tx, answers_tx,
                                  std::make_shared<tarn::PipelineStats>()};
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = process_seconds();
  auto task = tarn::Task::spawn(rt.executor(), tarn::run_packager(config, channels));
  std::size_t received = 0;
  while (received < expected) {
    auto event = events_rx.receive_for(std::chrono::seconds(10));
    check(event.has_value(), "an event within 10 s");
    ++received;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = process_seconds() - cpu0;
  auto [best, fresh] = g_task_cpu.try_emplace(config.model, cpu);
  if (!fresh) best->second = std::min(best->second, cpu);
  task.abort();
  check(task.join_for(std::chrono::seconds(10)), "the task ends");
  return seconds;
}

void BM_TaskGralion(benchmark::State& state) {
  // The last event waits for the idle step; everything before it is what the pass did.
  for (auto _ : state) state.SetIterationTime(task_seconds(kGralion, kEvents - 1));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().bytes.size()));
}

void BM_TaskDefault(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(task_seconds(kDefault, kEvents * kPacketsPerEvent));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().bytes.size()));
}

BENCHMARK(BM_PassGralion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskGralion)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TaskDefault)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  stream();
  PassTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double bytes = static_cast<double>(stream().bytes.size());
  auto print = [&](const char* name, std::optional<double> seconds) {
    if (seconds) std::cout << fmt::format("{}: {:.2f} GB/s\n", name, bytes / *seconds / 1e9);
  };
  print("packager_pass_gralion_74b_packets", reporter.cpu("BM_PassGralion"));
  print("baseline_packager_pass_default_74b_packets", reporter.cpu("BM_PassDefault"));
  print("packager_task_gralion_74b_packets",
        reporter.real("BM_TaskGralion/iterations:5/manual_time"));
  print("baseline_packager_task_default_74b_packets",
        reporter.real("BM_TaskDefault/iterations:5/manual_time"));
  print("packager_task_cpu_gralion_74b_packets", g_task_cpu[kGralion.model]);
  print("baseline_packager_task_cpu_default_74b_packets", g_task_cpu[kDefault.model]);
  benchmark::Shutdown();
  return 0;
}
