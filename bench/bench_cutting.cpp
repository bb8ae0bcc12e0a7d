// Cutting throughput: a stream of 4 KB events (ADC-like 16-bit words, or random bytes),
// each ending with the event stop word, with a short register-read answer after every 64th
// event, is fed in 1484-byte chunks (one UDP datagram's payload) through the cutting pass
// as the packager does: append, cut, drop the consumed front, keep the scan hint. Prints
// GB/s of the packager's pass beside the rule written out position by position, in the
// same run. Times are the thread's processor time, so that other work on a busy machine
// does not count against the pass.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "workers/cutting.h"

using tarn::Bytes;
using tarn::ByteView;

namespace {

constexpr std::size_t kEventBytes = 4096;
constexpr std::size_t kChunkBytes = 1484;
const Bytes kEventStop{0xFA, 0xCE, 0xFA, 0xCE};
const Bytes kAnswerStop{0xCA, 0xFE};

using CutFn = tarn::Packages (*)(ByteView, ByteView, ByteView, std::size_t);

struct Stream {
  Bytes bytes;
  std::size_t events = 0;
  std::size_t answers = 0;
};

// `adc`: big-endian words of 12-bit samples shifted left once, as the falkenv3 board
// sends them; otherwise uniformly random bytes (a stop word's first byte every 256 bytes).
Stream make_stream(std::size_t events, bool adc) {
  std::mt19937 rng(7);
  Stream s;
  s.bytes.reserve(events * (kEventBytes + 16));
  for (std::size_t e = 0; e < events; ++e) {
    const std::size_t body = kEventBytes - kEventStop.size();
    for (std::size_t i = 0; i < body; i += 2) {
      if (adc) {
        const unsigned word = (rng() % 4096) << 1;
        s.bytes.push_back(static_cast<std::uint8_t>(word >> 8));
        s.bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
      } else {
        s.bytes.push_back(static_cast<std::uint8_t>(rng()));
        s.bytes.push_back(static_cast<std::uint8_t>(rng()));
      }
    }
    // The body may hold a stop word by chance; break those so the package count is exact
    // (lone first bytes stay, so the search still meets its false starts).
    for (std::size_t i = s.bytes.size() - body; i + 1 < s.bytes.size(); ++i) {
      const bool event_word = s.bytes[i] == 0xFA && s.bytes[i + 1] == 0xCE;
      const bool answer_word = s.bytes[i] == 0xCA && s.bytes[i + 1] == 0xFE;
      if (event_word || answer_word) s.bytes[i] = 0x00;
    }
    s.bytes.insert(s.bytes.end(), kEventStop.begin(), kEventStop.end());
    ++s.events;
    if (e % 64 == 63) {
      const Bytes answer{0xAD, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x07, 0xCA, 0xFE};
      s.bytes.insert(s.bytes.end(), answer.begin(), answer.end());
      ++s.answers;
    }
  }
  return s;
}

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds for one run through the stream in datagram-sized chunks.
double chunked_run(const Stream& s, CutFn cut) {
  Bytes buffer;
  std::size_t hint = 0, events = 0, answers = 0;
  const double t0 = thread_seconds();
  for (std::size_t at = 0; at < s.bytes.size(); at += kChunkBytes) {
    const std::size_t take = std::min(kChunkBytes, s.bytes.size() - at);
    buffer.insert(buffer.end(), s.bytes.begin() + at, s.bytes.begin() + at + take);
    auto p = cut(buffer, kEventStop, kAnswerStop, hint);
    events += p.events.size();
    answers += p.answers.size();
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(p.consumed));
    hint = buffer.size();
  }
  const double secs = thread_seconds() - t0;
  if (events != s.events || answers != s.answers) {
    std::fprintf(stderr, "wrong packages: %zu events, %zu answers\n", events, answers);
    std::exit(1);
  }
  return secs;
}

// Best of a few runs, in GB/s.
double gb_per_s(const Stream& s, CutFn cut, int repeats) {
  double best = 1e9;
  for (int r = 0; r < repeats; ++r) best = std::min(best, chunked_run(s, cut));
  return static_cast<double>(s.bytes.size()) / best / 1e9;
}

}  // namespace

int main() {
  for (bool adc : {true, false}) {
    const Stream s = make_stream(16384, adc);  // 64 MiB
    const char* kind = adc ? "adc" : "random";
    std::printf("cutting_%s_4k_events: %.2f GB/s\n", kind, gb_per_s(s, tarn::cut_packages, 5));
    std::printf("baseline_by_definition_%s_4k_events: %.2f GB/s\n", kind,
                gb_per_s(s, tarn::cut_packages_by_definition, 2));
  }
}
