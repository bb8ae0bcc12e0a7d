// The two channels a connection reader works with: the keep-alive channel, whose closing
// ends the reader, and the reader's end of the board-data channel (`BoardFeed`), which
// drops and counts what does not fit instead of queueing it.
//
// Thread safety: a `BoardFeed` belongs to one reader; its counters may be read by any thread.
#pragma once

#include <memory>

#include "logging/log.h"
#include "runtime/channel.h"
#include "workers/bytes.h"
#include "workers/drop_episode.h"
#include "workers/pipeline_stats.h"

namespace tarn {

// The keep-alive channel carries no message: only its closing matters.
struct KeepAlive {};
using KeepAliveSender = Sender<KeepAlive>;
using KeepAliveReceiver = Receiver<KeepAlive>;

// The reader's end of the board-data channel. A chunk the channel refuses is dropped and
// counted: as unformatted data while no data format is set (the queue then holds the oldest
// bytes for the first packager), otherwise as board data the packager could not keep up
// with. Each run of drops is logged as a WARN when it starts and when it ends.
class BoardFeed {
 public:
  // `stats` receives the counters; none: the feed keeps its own.
  explicit BoardFeed(BytesSender tx, std::shared_ptr<PipelineStats> stats = nullptr);

  // False when the channel is closed (the package worker has gone); the chunk is lost.
  bool forward(Bytes chunk, const log::Span* span);
  const BytesSender& sender() const { return tx_; }
  PipelineStats& stats() const { return *stats_; }

 private:
  BytesSender tx_;
  std::shared_ptr<PipelineStats> stats_;
  DropEpisode unformatted_;
  DropEpisode full_;
};

}  // namespace tarn
