// What a connection reader does when its link misbehaves, in one place for every link kind:
// counting, logging once per run of trouble, the link's health, and the pace of reopening.
//
// - A transient error (a UDP receive error, a device read that fails while the device is
//   still there) is counted in `link_errors` and logged when a run of them starts, with the
//   text the reader gives; the reader goes on. UDP errors that say the board's host is not
//   listening (refused, unreachable) also mark the link lost, with the system's text as the
//   reason, until the board's data arrives again.
// - A malformed datagram is counted in `datagrams_malformed` and logged when a run starts.
// - Data that arrives ends both runs (and a UDP loss: the link is up again, logged once).
// - A device that has gone: `lost` marks the link lost (counted in `link_losses`, one ERROR
//   line naming the reason); the reader then calls `next_wait` and `attempt` until a reopen
//   succeeds (`reopened`: one INFO line with the count of attempts) or it is told to end.
//   Waits grow from 0.2 s, doubling, to 5 s.
//
// Thread safety: none; a watch belongs to its reader. The health and the counters it writes
// are read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connection/link_health.h"
#include "logging/log.h"
#include "workers/pipeline_stats.h"

namespace tarn {

inline constexpr std::chrono::milliseconds kFirstReopenWait{200};
inline constexpr std::chrono::milliseconds kLongestReopenWait{5000};

class LinkWatch {
 public:
  LinkWatch(std::shared_ptr<LinkHealth> health, PipelineStats& stats, const log::Span& span);

  // A transient error; `log_text` is logged (ERROR) when it starts a run of errors. With
  // `reason`, the link counts as lost until data arrives (UDP).
  void error(std::string_view log_text, std::string_view reason = {});
  // A datagram too short to carry data; `log_text` is logged when it starts a run.
  void malformed(std::string_view log_text);
  // Board data arrived.
  void data() {
    if (erring_ || malformed_run_) settle();
  }

  // The device has gone: lost with `reason`, the first wait of the reopening starts.
  void lost(std::string reason);
  // The wait before the next reopen attempt; the health says "reopening" from now on.
  std::chrono::milliseconds next_wait();
  // One reopen attempt is about to be made.
  void attempt();
  // An attempt failed with `reason` (DEBUG only: one line per loss is enough at ERROR).
  void attempt_failed(std::string_view reason);
  // The device is open again: up, logged with the number of attempts it took.
  void reopened();

 private:
  void settle();

  std::shared_ptr<LinkHealth> health_;
  PipelineStats& stats_;
  const log::Span& span_;
  // A run of errors (with a UDP loss, if any) or of malformed datagrams is going on.
  bool erring_ = false;
  std::uint64_t errors_ = 0;
  bool malformed_run_ = false;
  std::uint64_t malformed_ = 0;
  std::chrono::milliseconds wait_{0};
  std::uint64_t attempts_ = 0;
  std::chrono::steady_clock::time_point lost_at_{};
};

}  // namespace tarn
