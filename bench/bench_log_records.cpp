// Log records of large, repeated requests, in process: bytes written to the console and the
// file for N requests shaped like PUT /board/raw with 2,000 commands (one handler span whose
// payload field lists every command, one record per command sent, one error record), through
// TARN_LOG (cut and repeat-limited) beside the same records passed straight to `event` (cut,
// not limited: the baseline). Then the cost per call on the logging thread: a disabled
// event, a record dropped by the repeat limit, a written record (console and file) and the
// admission decision alone.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logging/background_writer.h"
#include "logging/filter.h"
#include "logging/global_logger.h"
#include "logging/log.h"

using namespace tarn::log;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCommands = 2000;
constexpr int kRequests = 50;
constexpr std::string_view kHandler = "tarnserve::web_api::board";
constexpr std::string_view kWorker = "tarnserve::workers::connection";

// Counts bytes; a marker line tells that everything queued before it has been counted.
struct CountingSink : LineSink {
  std::mutex mutex;
  std::condition_variable seen;
  std::uint64_t bytes = 0;
  std::uint64_t markers = 0;
  void write_line(std::string_view line) override {
    std::lock_guard lock(mutex);
    if (line == "\x01") {
      ++markers;
      seen.notify_all();
    } else {
      bytes += line.size();
    }
  }
};

CountingSink* g_sink = nullptr;
BackgroundWriter* g_writer = nullptr;

// Bytes counted once everything queued so far has reached the sink.
std::uint64_t file_bytes() {
  std::unique_lock lock(g_sink->mutex);
  const std::uint64_t want = g_sink->markers + 1;
  lock.unlock();
  while (!g_writer->push("\x01")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lock.lock();
  g_sink->seen.wait(lock, [&] { return g_sink->markers >= want; });
  return g_sink->bytes;
}

off_t console_size() { return ::lseek(STDOUT_FILENO, 0, SEEK_END); }

std::string payload_debug() {
  std::string s = "DataPackages { packages: [";
  for (int i = 0; i < kCommands; ++i) s += fmt::format("{}\"{:08x}\"", i ? ", " : "", i);
  return s + "] }";
}

template <bool Limited>
void one_request(const std::string& payload) {
  const Span handler(Level::Info, kHandler, "write", {field("payload", payload)});
  const Span worker(Level::Info, kWorker, "run_connection_task_controller");
  for (int c = 0; c < kCommands; ++c) {
    if constexpr (Limited) {
      TARN_DEBUG(kWorker, &worker,
                 fmt::format("Sending command: [{}, {}, {}, {}]", c >> 24, (c >> 16) & 255,
                             (c >> 8) & 255, c & 255));
    } else {
      event(Level::Debug, kWorker, &worker,
            fmt::format("Sending command: [{}, {}, {}, {}]", c >> 24, (c >> 16) & 255,
                        (c >> 8) & 255, c & 255));
    }
  }
  if constexpr (Limited) {
    TARN_ERROR(kHandler, &handler, "", field("error", "there is no connection"));
  } else {
    event(Level::Error, kHandler, &handler, "", {field("error", "there is no connection")});
  }
}

template <class F>
double ns_per_call(F&& f, int calls) {
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

}  // namespace

int main() {
  // Console lines go to a scratch file whose growth is measured; results go to the real
  // standard output, kept aside.
  std::fflush(stdout);
  const int results = ::dup(STDOUT_FILENO);
  char scratch[] = "/tmp/tarn-bench-console-XXXXXX";
  const int fd = ::mkstemp(scratch);
  ::unlink(scratch);
  ::dup2(fd, STDOUT_FILENO);

  auto sink = std::make_unique<CountingSink>();
  g_sink = sink.get();
  g_writer = new BackgroundWriter(std::move(sink));
  auto logger = std::make_unique<GlobalLogger>();
  logger->filter = Filter::parse("tarnserve=debug");
  logger->console_details = true;
  logger->file = g_writer;
  install_global_logger(logger);

  const std::string payload = payload_debug();
  std::vector<std::string> out;
  auto run = [&](const char* name, void (*request)(const std::string&)) {
    const off_t console0 = console_size();
    const std::uint64_t file0 = file_bytes();
    const auto t0 = Clock::now();
    for (int r = 0; r < kRequests; ++r) request(payload);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The summary of the last window comes once that window is over.
    std::this_thread::sleep_for(repeat_window + std::chrono::milliseconds(100));
    out.push_back(fmt::format("{}_console_bytes: {} bytes", name, console_size() - console0));
    out.push_back(fmt::format("{}_file_bytes: {} bytes", name, file_bytes() - file0));
    out.push_back(fmt::format("{}_seconds: {:.3f} s", name, seconds));
  };
  run("baseline_unlimited", &one_request<false>);
  run("limited", &one_request<true>);

  constexpr int kCalls = 2'000'000;
  const Span worker(Level::Info, kWorker, "run_connection_task_controller");
  const double disabled =
      ns_per_call([&](int i) { TARN_TRACE(kWorker, &worker, "never", field("i", i)); }, kCalls);
  // Past its burst within the first few records: nearly every call is a dropped one.
  const double dropped =
      ns_per_call([&](int i) { TARN_DEBUG(kWorker, &worker, fmt::format("flood {}", i)); }, kCalls);
  const double written = ns_per_call(
      [&](int i) { event(Level::Debug, kWorker, &worker, fmt::format("flood {}", i)); }, 20'000);
  RepeatLane lane;
  const double admission = ns_per_call(
      [&](int i) {
        static_cast<void>(lane.admit(static_cast<std::uint64_t>(i), 1'000'000'000, 50));
        static_cast<void>(repeat_key_of(kWorker, &worker));
      },
      kCalls);
  out.push_back(fmt::format("requests: {} requests of {} commands", kRequests, kCommands));
  out.push_back(fmt::format("disabled_event: {:.1f} ns/call", disabled));
  out.push_back(fmt::format("dropped_record: {:.1f} ns/call", dropped));
  out.push_back(fmt::format("written_record_baseline: {:.1f} ns/call", written));
  out.push_back(fmt::format("repeat_admission: {:.1f} ns/call", admission));

  std::fflush(stdout);
  ::dup2(results, STDOUT_FILENO);
  for (const std::string& line : out) std::printf("%s\n", line.c_str());
  return 0;
}
