// The packager task: takes the board's raw chunks off the data channel, keeps the bytes not
// yet cut in its buffer, cuts them with the cutting rule and hands the packages on, answers
// and events each on their channel in stream order. It ends by itself once every sender of
// the data channel is gone (after cutting what it still holds); the package worker aborts it
// to restart or stop it, and keeps the buffer across such restarts (`PackagerChannels::held`).
// At the start of a new stream (a new link) it cuts what the old stream left, hands on what
// the variant holds, and discards the bytes of the old stream's unfinished package, counted
// (`restart_bytes_dropped`) and logged: they never join the new stream's bytes. When there
// were such bytes, or board data arrived less than `kStreamingGap` before the change, the
// board was sending across it, so the new stream most likely begins inside an event: its
// bytes up to the first event stop word are discarded the same way (answers cut before them
// are kept).
//
// The loop is one for every variant (`run_packager_loop`): waiting for data, cutting, the
// limits below and the end of the stream. A variant (`PackagerSteps`) decides only what
// becomes of the events of each pass (the default one sends each; the Gralion family's
// assembles its packets, gralion_packager.h), what it does after each wait, and what it
// hands on when the task ends, by the end of the stream or by an abort. The task that picks
// the variant for a model is packager_task.h.
//
// Nothing it holds grows without bound. The event channel is bounded: an event it refuses is
// dropped whole (a lost event leaves its neighbours intact, a lost raw chunk would not) and
// counted. So is the answer channel: an answer it refuses is dropped and counted (a read
// waiting for it then times out). Bytes that no stop word ends within `kMaxUnterminatedBytes` are
// dropped and counted. Each run of drops is logged as a WARN when it starts and when it ends.
//
// Thread safety: a task owns its buffer, output and steps; the channel ends are shared,
// thread-safe handles. `PackageBuffer` is a plain value for one owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "logging/log.h"
#include "workers/bytes.h"
#include "workers/cutting.h"
#include "workers/drop_episode.h"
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
// A stream that had board data this recently when a new one began was still being sent.
inline constexpr std::chrono::milliseconds kStreamingGap{1000};
// What holding an answer in the answer queue costs besides its bytes (its queue slot and heap
// block): the answer queue counts it, so that its bound holds for a flood of the smallest
// answers too.
inline constexpr std::size_t kAnswerOverheadBytes = 64;
inline std::size_t answer_cost(const Bytes& answer) { return answer.size() + kAnswerOverheadBytes; }

// The stream bytes not yet cut, oldest first, and the scan hint of the next pass.
class PackageBuffer {
 public:
  void append(const Bytes& chunk);
  // One cutting pass: returns the packages found and keeps only the bytes after them. Answers
  // past the first `max_answers` are only counted (see cut_packages).
  Packages cut(const PackagerConfig& config,
               std::size_t max_answers = std::numeric_limits<std::size_t>::max());
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Drops every byte held and releases the memory; returns how many bytes were dropped.
  std::size_t drop_all();

 private:
  Bytes bytes_;
  std::size_t scan_hint_ = 0;
};

struct PackagerChannels {
  BytesReceiver data_rx;
  BytesSender events_tx;
  BytesSender answers_tx;
  // The counters the packager adds to.
  std::shared_ptr<PipelineStats> stats;
  // The bytes not yet cut, which the package worker keeps across restarts of the task (a new
  // data format with the same stop words goes on where the old one stopped); none: the task
  // keeps its own.
  std::shared_ptr<PackageBuffer> held = nullptr;
};

enum class DataWait { Data, TimedOut, Closed, NewStream };

// Waits up to `limit` for a chunk; then appends it and the chunks already queued behind it,
// in channel order, until `kPackagerIntakeBytes` have been appended (the rest waits for the
// next call). Closed: every sender is gone and nothing is queued. An empty chunk marks the
// start of a new stream (the connection worker sends one before a new link's first byte):
// appending stops there and NewStream says so; what the buffer holds then is the old
// stream's.
// `span` is where a closed channel is reported.
boost::asio::awaitable<DataWait> await_data(const BytesReceiver& data_rx,
                                            std::chrono::steady_clock::duration limit,
                                            PackageBuffer& buffer, const log::Span* span = nullptr);

// Where the packages of a task go: answers and events onto their channels, with the counters
// and the drop episodes every variant shares. An episode still open when the output is
// destroyed is closed in the log then.
class PackagerOutput {
 public:
  PackagerOutput(const PackagerConfig& config, const PackagerChannels& channels,
                 const log::Span& span);
  PackagerOutput(const PackagerOutput&) = delete;
  PackagerOutput& operator=(const PackagerOutput&) = delete;
  ~PackagerOutput();

  // Called with every pass that cut something: a stop word was found, which ends a run of
  // unterminated data.
  void cut_found(const Packages& packages);
  // Each answer in order on the answer channel; `log_each` logs it at DEBUG first. A full
  // channel refuses it (counted, logged as an episode); one without receivers drops it
  // (counted).
  void send_answers(std::vector<Bytes>& answers, bool log_each);
  // The answers a pass only counted (no room for them in the answer queue): dropped as a
  // full queue drops them (counted, logged as the same episode).
  void drop_answers_over(const Packages& packages);
  // One event to the storage writer. A channel without receivers drops it, which is what a
  // stopped consumer wants (counted, not logged); a full one refuses it (counted, logged as
  // an episode).
  void send_event(Bytes& event);
  // Drops the buffer once no stop word has ended it within the limit.
  void limit(PackageBuffer& buffer);

  PipelineStats& stats() const { return *channels_.stats; }
  const log::Span& span() const { return span_; }

 private:
  // Counts answers lost; those a full queue refused are logged as one episode.
  void drop_answers(std::size_t items, std::size_t bytes, bool queue_full);
  void end_refused(std::optional<DropEpisode::Totals> lost);
  void end_answers_refused(std::optional<DropEpisode::Totals> lost);
  void end_unterminated();

  const PackagerConfig& config_;
  const PackagerChannels& channels_;
  const log::Span& span_;
  DropEpisode refused_;
  DropEpisode answers_refused_;
  DropEpisode unterminated_;
};

// What one packager variant does inside the shared loop.
class PackagerSteps {
 public:
  virtual ~PackagerSteps() = default;
  // Whether each round yields to the runtime once before it waits for data.
  virtual bool yields() const = 0;
  // After each wait for data (whatever it gave), before the pass.
  virtual void after_wait(PackagerOutput& out) = 0;
  // The packages of one pass; the answers are the variant's to send too.
  virtual void pass(Packages& packages, PackagerOutput& out) = 0;
  // The task ends, by the end of the stream or by an abort: hand on what is held. May run
  // while the task unwinds, so it must not wait or throw; a second call finds nothing held.
  virtual void finish(PackagerOutput& out) noexcept = 0;
  // Logs the variant's DEBUG line once the stream has ended.
  virtual void log_stopped(const log::Span& span) const = 0;
};

// The loop shared by the variants, until the data channel has lost every sender.
boost::asio::awaitable<void> run_packager_loop(const PackagerConfig& config,
                                               const PackagerChannels& channels,
                                               const log::Span& span, PackagerSteps& steps);

}  // namespace tarn
