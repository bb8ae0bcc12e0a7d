/*
 * Passes board chunks to a bounded channel without waiting, and counts what was sent and what was
 * dropped. Losses fall under one of two causes, no data format or a full queue, each with its own
 * counters and its own `DropEpisode`, which limits logging to the edges of a run.
 */
#include "workers/board_feed.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarn {

namespace {

// Drops are the reader's events: they keep the reader's log target.
constexpr std::string_view kTarget = "tarnserve::workers::connection";

}  // namespace

// `stats_` is never null after this, so `forward` and `stats` dereference it unchecked.
BoardFeed::BoardFeed(BytesSender tx, std::shared_ptr<PipelineStats> stats)
    : tx_(std::move(tx)), stats_(stats ? std::move(stats) : std::make_shared<PipelineStats>()) {}

bool BoardFeed::forward(Bytes chunk, const log::Span* span) {
  const auto size = chunk.size();
  // Read once, so a format set midway cannot split one chunk between the two causes.
  const bool formatted = stats_->data_format_set.load(std::memory_order_relaxed);
  if (formatted && unformatted_.active()) {
    const auto lost = unformatted_.end();
    TARN_WARN(kTarget, span,
              fmt::format("Data format set; {} bytes of board data that arrived before it were "
                          "dropped",
                          lost.bytes));
  }
  switch (tx_.try_send(chunk)) {
    case SendResult::Sent:
      PipelineStats::add(stats_->board_bytes, size);
      if (!full_.active()) return true;
      if (const auto lost = full_.end_if_quiet()) {
        TARN_WARN(kTarget, span,
                  fmt::format("Board data queue has room again; {} chunks ({} bytes) of board "
                              "data were dropped",
                              lost->items, lost->bytes));
      }
      return true;
    // A chunk lost to a closed channel enters no counter.
    case SendResult::Closed: return false;
    case SendResult::Full: break;
  }
  if (!formatted) {
    PipelineStats::add(stats_->unformatted_bytes_dropped, size);
    if (unformatted_.add(size)) {
      TARN_WARN(kTarget, span,
                "board data arriving but no data format set; the oldest data is kept for the "
                "first packager and the rest is dropped. Set the data format with PUT "
                "/server/data-format before starting the board");
    }
  } else {
    PipelineStats::add(stats_->board_chunks_dropped, 1);
    PipelineStats::add(stats_->board_bytes_dropped, size);
    if (full_.add(size)) {
      TARN_WARN(kTarget, span,
                "Board data queue full: the packager falls behind the board; dropping board "
                "data, which damages the events it belonged to");
    }
  }
  // A dropped chunk still returns true, because false makes the reader stop.
  return true;
}

}  // namespace tarn
