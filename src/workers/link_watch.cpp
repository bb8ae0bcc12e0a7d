/*
 * Keeps the trouble state of one reader's link and turns its events into counters, health changes
 * and log lines. Transient errors and malformed datagrams each form a run, logged at its first
 * event and closed by `settle` when data arrives. A vanished device takes the other path: `lost`
 * resets the pacing, `next_wait` and `attempt` repeat, and `reopened` reports the result and
 * clears both runs.
 */
#include "workers/link_watch.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarn {

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::connection";

}  // namespace

LinkWatch::LinkWatch(std::shared_ptr<LinkHealth> health, PipelineStats& stats,
                     const log::Span& span)
    : health_(std::move(health)), stats_(stats), span_(span) {}

void LinkWatch::error(std::string_view log_text, std::string_view reason) {
  PipelineStats::add(stats_.link_errors, 1);
  ++errors_;
  if (!erring_) {
    erring_ = true;
    TARN_ERROR(kTarget, &span_, std::string(log_text));
  }
  // Counts a loss only when the health accepts it as one, so repeated errors need not add more.
  if (!reason.empty() && health_->lost(std::string(reason))) {
    PipelineStats::add(stats_.link_losses, 1);
  }
}

void LinkWatch::malformed(std::string_view log_text) {
  PipelineStats::add(stats_.datagrams_malformed, 1);
  ++malformed_;
  if (!malformed_run_) {
    malformed_run_ = true;
    TARN_ERROR(kTarget, &span_, std::string(log_text));
  }
}

void LinkWatch::settle() {
  if (erring_) {
    TARN_INFO(kTarget, &span_,
              fmt::format("Board data arriving again after {} receive errors", errors_));
  }
  if (malformed_run_) {
    TARN_INFO(
        kTarget, &span_,
        fmt::format("Board data arriving again; {} malformed datagrams were dropped", malformed_));
  }
  // A loss marked by `error` also sets `erring_`, so arriving data is sure to reach this line and
  // lift it.
  health_->up();
  erring_ = malformed_run_ = false;
  errors_ = malformed_ = 0;
}

void LinkWatch::lost(std::string reason) {
  if (health_->lost(reason)) PipelineStats::add(stats_.link_losses, 1);
  TARN_ERROR(kTarget, &span_,
             fmt::format("Board link lost: {}; reopening it with the same settings", reason));
  // Zero marks that no wait has been given out yet, so each loss starts again from the shortest.
  wait_ = std::chrono::milliseconds(0);
  attempts_ = 0;
  lost_at_ = std::chrono::steady_clock::now();
}

std::chrono::milliseconds LinkWatch::next_wait() {
  health_->reopening();
  // Successive calls give 200, 400, 800, 1600, 3200 and then 5000 ms, where it stays.
  wait_ = wait_.count() == 0 ? kFirstReopenWait : std::min(wait_ * 2, kLongestReopenWait);
  return wait_;
}

void LinkWatch::attempt() {
  ++attempts_;
  PipelineStats::add(stats_.link_reopen_attempts, 1);
}

void LinkWatch::attempt_failed(std::string_view reason) {
  TARN_DEBUG(kTarget, &span_, fmt::format("Reopening the board link failed: {}", reason));
}

void LinkWatch::reopened() {
  health_->up();
  PipelineStats::add(stats_.link_reopens, 1);
  const std::chrono::duration<double> away = std::chrono::steady_clock::now() - lost_at_;
  TARN_INFO(kTarget, &span_,
            fmt::format("Board link reopened after {} attempt{} ({:.1f} s after it was lost)",
                        attempts_, attempts_ == 1 ? "" : "s", away.count()));
  // Without this, the first error on the reopened device would count as part of the old run and
  // not be logged.
  erring_ = malformed_run_ = false;
  errors_ = malformed_ = 0;
}

}  // namespace tarn
