// The storage worker: writes the events cut by the package worker into the current output
// acquisition, a subdirectory of the output root.
//
// `start` runs the command loop (SetOutput, GetOutput, Stop) and is called once by the worker
// set. SetOutput splits the event stream where it is served: the current writer takes every
// event sent into the queue before that point and then ends, and SetOutput waits until it has
// (a waiting writer is woken), so its answer means the old chunk is finalized; with a name it
// then starts a new writer, on a thread of its own, which takes every event after the point.
// Events sent while no output is set wait in the queue and are discarded by the next
// SetOutput with a name, counted in `no_output_events_dropped` (as are those the full queue
// refuses meanwhile). A name that cannot be opened changes nothing. The writer takes queued
// events in batches, appends them to numbered chunk files (a new chunk before 500000000
// bytes), and cuts the open chunk to its content about 20 ms after the last event of a burst.
// A writer on an acquisition that already holds chunks continues with the next chunk number,
// after cutting each existing chunk's data file back to its content (a server killed while
// writing leaves one at its pre-allocated size); SetOutput answers once that is done.
// Writers end when replaced, when the event channel closes (after writing what is queued) or
// when the worker is destroyed (ditto); the destructor joins every writer thread.
//
// The writer never fails silently and never spins. A failure begins an episode: it is logged
// once at ERROR, counted once in `writer_errors` with a last-error text naming it and its
// time, and every event it costs is counted in `writer_events_dropped`. The writer then
// retries after 100 ms, doubling the pause up to 5 s; events arriving before the next attempt
// are taken off the queue and dropped (counted), so the queue never grows behind a failure.
// The first event written again ends the episode with one WARN line giving the loss.
// - The next chunk cannot be opened (its name is taken, the directory refuses a file, the
//   metadata cannot be read): that event and the rest of its batch are lost; the attempt is
//   repeated with the same chunk number.
// - Writing to the open chunk fails (disk full, write error, or the idle flush or the cut
//   before the next chunk fails): the chunk is finalized as far as it goes, so everything it
//   lists stays readable, and the attempt goes on in a new chunk. Events the chunk took but
//   does not list are lost. A chunk that lists no event is removed again, so a disk that stays
//   full leaves no trail of empty chunks.
// - An event larger than a chunk can hold: only that event is lost, with no pause.
// - The output directory is no longer the acquisition the writer started on (moved, deleted
//   or replaced behind the server's back; looked at on every failure and once a second):
//   the writer logs it once at ERROR, finalizes what it can and ends, and the output is
//   cleared (GetOutput answers none). Events then wait for the next SetOutput, as when
//   writing is switched off.
// A failure's text names the chunk written to and, after the error's kind, the system's reason
// ("Failed to write data to chunk 0: WriteError: No space left on device").
// The writer also watches the free space of the output root's file system (`disk_space`; one
// look a second at most, from the writer's thread), which warns once when it runs low.
// `events_written` and `event_bytes_written` count events once their bytes and index entries
// are in the chunk's files (the entries follow the data's sync in groups at most 100 ms or
// 8 MiB apart, at the latest at the idle cut, which syncs too);
// `output_progress` counts the same way for the current output alone, from zero at each
// SetOutput, and names the chunk open for writing.
//
// Requests may come from any coroutine; they wait up to 5 s for the answer and come back as
// a RequestFailure (already reported) when none came.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "acq/acquisition.h"
#include "acq/chunk_file.h"
#include "logging/log.h"
#include "workers/bytes.h"
#include "workers/disk_space.h"
#include "workers/pipeline_stats.h"
#include "workers/request.h"
#include "workers/worker_errors.h"

namespace tarn {

// Where a writer's part of the event stream ends: the number of the last event it takes
// (`kNoStop` until it is told to stop). Set and read under `mutex`, which the writer also
// holds while it takes events off the queue, so that the events it takes before the stop
// point is set are all older than the point: an event cut after a switch never reaches the
// old output.
struct StopPoint {
  static constexpr std::uint64_t kNoStop = UINT64_MAX;
  std::mutex mutex;
  std::uint64_t at = kNoStop;
};

struct StorageSetOutput {
  std::optional<std::string> name;  // none: stop writing
};
struct StorageGetOutput {};
struct StorageStop {};
using StorageCommand = std::variant<StorageSetOutput, StorageGetOutput, StorageStop>;
// A command the worker refused, and why (for the requester's client).
struct StorageRefusal {
  StorageWorkerError kind;
  std::string reason;
  friend bool operator==(const StorageRefusal& r, StorageWorkerError k) { return r.kind == k; }
};
// GetOutput answers the current output's name (or none); the others answer none.
using StorageReply = tl::expected<std::optional<std::string>, StorageRefusal>;

// What the writer has put into the current output since it became the output.
struct OutputProgress {
  std::string name;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
  // The number of the chunk file open for writing; none before the first event and between
  // a chunk's end and the next event.
  std::optional<std::uint64_t> chunk;
};

class StorageWorker {
 public:
  // `chunk_capacity` is the size limit of each chunk file (the format's default unless a test
  // wants rotation without writing half a gigabyte).
  // `stats` receives the writer's counters; none: the worker keeps its own.
  StorageWorker(std::filesystem::path root, BytesReceiver events_rx,
                std::uint64_t chunk_capacity = kDefaultChunkCapacity,
                std::shared_ptr<PipelineStats> stats = nullptr);
  StorageWorker(StorageWorker&&) = delete;
  ~StorageWorker();

  boost::asio::awaitable<void> start();

  // Success, or InvalidPath when `name` is not an acquisition under the root (names that are
  // not one plain path component included), with the reason naming it and what is wrong.
  boost::asio::awaitable<Requested<tl::expected<void, StorageRefusal>>> set_output(
      std::optional<std::string> name) const;
  // The current output's name, or none.
  boost::asio::awaitable<Requested<std::optional<std::string>>> output() const;
  boost::asio::awaitable<Requested<void>> stop() const;
  boost::asio::awaitable<Requested<StorageReply>> request(StorageCommand command) const;

  // The counters this worker adds to (shared with the rest of the data path when given).
  const PipelineStats& stats() const;
  // The free space of the output root's file system; shared, so that other blocking threads
  // (the debug figures) may look too while no writer runs.
  const std::shared_ptr<DiskSpaceWatch>& disk_space() const;
  // The current output's name as last set, or none; without a request, from any thread (for
  // figures that must not wait for the command loop).
  std::optional<std::string> output_name() const;
  // Likewise, the current output with what was written into it; none without an output.
  std::optional<OutputProgress> output_progress() const;

  struct WriterRun;
  // The current writer's figures for `output_progress`.
  struct OutputCounters;

 private:
  // The command loop's handler: one `serve` per command.
  struct Commands;

  boost::asio::awaitable<StorageReply> set_output_now(std::optional<std::string> name,
                                                      const log::Span& span);
  // Makes the command loop's output (and its writer's ended flag) visible to `output_name`.
  void publish_output();
  // Tells the current writer to end and wakes it if it waits for input.
  void stop_writer();
  // Forgets the output when its writer has ended it (the directory went away).
  void forget_ended_output();
  boost::asio::awaitable<void> wait_for_writers();
  // Forgets the output (and its writer's handle) and publishes that none is set.
  void forget_output();
  // Discards the events queued while no output was set, counted as such.
  void discard_unclaimed();
  // Whether the writer took the acquisition over (see Writer::prepare).
  boost::asio::awaitable<bool> start_writer(Acquisition acquisition);

  WorkerChannels<StorageCommand, StorageReply> channels_;
  std::filesystem::path root_;
  BytesReceiver events_rx_;
  std::uint64_t chunk_capacity_;
  std::shared_ptr<PipelineStats> stats_;
  std::shared_ptr<DiskSpaceWatch> disk_;

  // Command loop state.
  std::optional<std::filesystem::path> output_;
  // The current writer's stop point (see `StopPoint`).
  std::shared_ptr<StopPoint> stop_flag_;
  // Set by the current writer when it has ended the output by itself.
  std::shared_ptr<std::atomic<bool>> output_ended_;
  // Added to by the current writer; a new one for every output.
  std::shared_ptr<OutputCounters> output_counters_;
  // Set by the destructor: every writer writes what is queued and ends.
  std::shared_ptr<std::atomic<bool>> finish_;

  // A copy of the output state for `output_name`.
  mutable std::mutex published_mutex_;
  std::optional<std::string> published_name_;
  std::shared_ptr<std::atomic<bool>> published_ended_;
  std::shared_ptr<const OutputCounters> published_counters_;

  // Every writer thread started so far; finished ones are joined when the next one starts.
  std::mutex writers_mutex_;
  std::vector<std::shared_ptr<WriterRun>> writers_;
  // Each writer thread sends one note here as it ends, and one to `prepared_` once it has
  // taken the acquisition over.
  std::pair<Sender<bool>, Receiver<bool>> ended_;
  std::pair<Sender<bool>, Receiver<bool>> prepared_;
};

}  // namespace tarn
