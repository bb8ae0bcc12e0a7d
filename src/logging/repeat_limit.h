// A bound on how often one logging statement writes: of the records a statement (a call site
// of TARN_LOG) logs within one window of `repeat_window`, the first `repeat_burst` are
// written and the rest are counted and dropped. The count is reported once, by one summary
// record: written just before the statement's first record of a later window, or, when the
// statement stays quiet, by a reporter thread soon after the window ends. So a flood from one
// statement costs a bounded number of lines per window, and nothing is silently lost.
//
// The decision is lock-free (a few atomic operations on the call site's own state, which is
// constant-initialised, so a function-local static needs no guard) and allocates nothing;
// only the first dropped record of a burst takes a mutex, to hand the site to the reporter.
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <source_location>

#include "logging/log_level.h"

namespace tarn::log {

inline constexpr std::chrono::milliseconds repeat_window{1000};
inline constexpr std::uint32_t repeat_burst = 50;

class CallSite {
 public:
  constexpr CallSite(Level level, std::source_location where)
      : level_(level), file_(where.file_name()), line_(where.line()) {}
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

  struct Admission {
    bool write = false;
    // Records dropped in earlier windows and not yet reported: the caller writes the summary
    // before this record (only ever nonzero when `write` is true).
    std::uint64_t suppressed_before = 0;
    // This record was the first one dropped since the last report; whoever gets it
    // arranges for the report (`admit()` below does so itself).
    bool first_suppressed = false;
  };

  // The decision at `now_ns` on a monotonic clock, with explicit limits (for tests).
  Admission admit(std::uint64_t now_ns, std::uint64_t window_ns, std::uint32_t burst);
  // The decision now, with the limits above; hands a new burst to the reporter.
  Admission admit();

  // Takes the count of records dropped and not yet reported (zero when there are none).
  std::uint64_t take_suppressed() { return suppressed_.exchange(0, std::memory_order_acq_rel); }

  Level level() const { return level_; }
  const char* file() const { return file_; }
  std::uint_least32_t line() const { return line_; }

 private:
  friend class RepeatReporter;

  // Window number in the high bits, records written in that window in the low ones, so a
  // single compare-exchange decides.
  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::uint64_t> suppressed_{0};
  // The site waits in the reporter's list.
  std::atomic<bool> listed_{false};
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
