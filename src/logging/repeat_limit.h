// A bound on how often one logging statement writes. The records of a statement (a call site
// of TARN_LOG) are told apart by a repeat key, a hash of their target and innermost span
// name, so that a statement shared by many operations (the error record of every HTTP
// handler) limits each operation on its own. Of the records with one key within one window
// of `repeat_window`, the first `repeat_burst` are written and the rest are counted and
// dropped. The count is reported once, by one summary record: written just before the
// first record of that key in a later window, or, when it stays quiet, by a reporter thread
// soon after the window ends. So a flood costs a bounded number of lines per window, and
// nothing is silently lost.
//
// A statement keeps `CallSite::lanes` keys apart; further keys share a lane (and its budget)
// chosen by the key. The decision is lock-free (a few atomic operations on the call site's
// own state, which is constant-initialised, so a function-local static needs no guard) and
// allocates nothing; only the first dropped record of a burst takes a mutex, to hand the
// lane to the reporter.
// Thread safety: every member may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string_view>

#include "logging/log_level.h"

namespace tarn::log {

inline constexpr std::chrono::milliseconds repeat_window{1000};
inline constexpr std::uint32_t repeat_burst = 50;

// The repeat key of a record: never zero.
std::uint64_t repeat_key(std::string_view target, std::string_view span_name);

// The state of one repeat key of one statement.
class RepeatLane {
 public:
  struct Admission {
    bool write = false;
    // Records dropped in earlier windows and not yet reported: the caller writes the summary
    // before this record (only ever nonzero when `write` is true).
    std::uint64_t suppressed_before = 0;
    // This record was the first one dropped since the last report; whoever gets it
    // arranges for the report (`CallSite::admit(key)` does so itself).
    bool first_suppressed = false;
  };

  // The decision at `now_ns` on a monotonic clock.
  Admission admit(std::uint64_t now_ns, std::uint64_t window_ns, std::uint32_t burst);
  // Takes the count of records dropped and not yet reported (zero when there are none).
  std::uint64_t take_suppressed() { return suppressed_.exchange(0, std::memory_order_acq_rel); }

 private:
  friend class CallSite;
  friend class RepeatReporter;

  std::atomic<std::uint64_t> key_{0};  // zero: free
  // Window number in the high bits, records written in that window in the low ones, so a
  // single compare-exchange decides.
  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::uint64_t> suppressed_{0};
  // The lane waits in the reporter's list.
  std::atomic<bool> listed_{false};
};

class CallSite {
 public:
  static constexpr std::size_t lanes = 4;

  constexpr CallSite(Level level, std::source_location where)
      : level_(level), file_(where.file_name()), line_(where.line()) {}
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

  using Admission = RepeatLane::Admission;

  // The lane of `key`: the one holding it, else a free one taken for it, else a shared one.
  RepeatLane& lane(std::uint64_t key);
  // The decision now for a record with `key`, with the limits above; hands a new burst to
  // the reporter.
  Admission admit(std::uint64_t key);

  Level level() const { return level_; }
  const char* file() const { return file_; }
  std::uint_least32_t line() const { return line_; }

 private:
  std::array<RepeatLane, lanes> lanes_{};
  Level level_;
  const char* file_;
  std::uint_least32_t line_;
};

// Writes the summary of `count` records that `site` dropped (installed by the logger).
using SummaryWriter = void (*)(const CallSite& site, std::uint64_t count);
void set_summary_writer(SummaryWriter writer);

// A monotonic clock cheap enough to read for every written record (a few ms of
// granularity, far below the window).
std::uint64_t coarse_now_ns();

}  // namespace tarn::log
