// The packager task: takes the board's raw chunks off the data channel, keeps the bytes not
// yet cut in its buffer, cuts them with the cutting rule and sends each answer and event on
// its channel, in stream order. It ends by itself once every sender of the data channel is
// gone (after cutting what it still holds); the package worker aborts it to restart or stop
// it, which drops the bytes it holds.
//
// Nothing it holds grows without bound. The event channel is bounded: an event it refuses is
// dropped whole (a lost event leaves its neighbours intact, a lost raw chunk would not) and
// counted. Bytes that no stop word ends within `kMaxUnterminatedBytes` are dropped and
// counted. Each run of drops is logged as a WARN when it starts and when it ends.
//
// Thread safety: a task owns its buffer; the channel ends are shared, thread-safe handles.
// `PackageBuffer` is a plain value for one owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "logging/log.h"
#include "workers/bytes.h"
#include "workers/cutting.h"
#include "workers/packager_config.h"
#include "workers/pipeline_stats.h"

namespace tarn {

inline constexpr std::chrono::milliseconds kPackagerWaitLimit{50};
// The most queued board data one wait appends to the buffer: a backlog is cut in passes of
// this size instead of being copied into the buffer whole, which would double its memory.
inline constexpr std::size_t kPackagerIntakeBytes = 4 << 20;
// Board bytes the packager keeps while no stop word ends them. Far above any real event (the
// largest boards send a few hundred KiB per event), so reaching it means the configured stop
// words do not match the board's stream; the bytes are then dropped rather than kept forever.
inline constexpr std::size_t kMaxUnterminatedBytes = 32 << 20;

struct PackagerChannels {
  BytesReceiver data_rx;
  BytesSender events_tx;
  BytesSender answers_tx;
  // The counters the packager adds to.
  std::shared_ptr<PipelineStats> stats;
};

// The stream bytes not yet cut, oldest first, and the scan hint of the next pass.
class PackageBuffer {
 public:
  void append(const Bytes& chunk);
  // One cutting pass: returns the packages found and keeps only the bytes after them.
  Packages cut(const PackagerConfig& config);
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Drops every byte held and releases the memory; returns how many bytes were dropped.
  std::size_t drop_all();

 private:
  Bytes bytes_;
  std::size_t scan_hint_ = 0;
};

enum class DataWait { Data, TimedOut, Closed };

// Waits up to `limit` for a chunk; then appends it and the chunks already queued behind it,
// in channel order, until `kPackagerIntakeBytes` have been appended (the rest waits for the
// next call). Closed: every sender is gone and nothing is queued.
// `span` is where a closed channel is reported.
boost::asio::awaitable<DataWait> await_data(const BytesReceiver& data_rx,
                                            std::chrono::steady_clock::duration limit,
                                            PackageBuffer& buffer,
                                            const log::Span* span = nullptr);

// The task body for one configuration; the model selects the variant.
boost::asio::awaitable<void> run_packager(PackagerConfig config, PackagerChannels channels);

}  // namespace tarn
