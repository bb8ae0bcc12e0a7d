#include "workers/storage_worker.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <limits>
#include <string_view>

#include <sys/stat.h>

#include <fmt/format.h>

#include "acq/acquisition.h"
#include "acq/acquisition_name.h"
#include "acq/chunk_file.h"
#include "acq/crash_repair.h"
#include "acq/namespace_lock.h"
#include "base/utf8.h"
#include "logging/civil_time.h"
#include "workers/report_failure.h"

namespace tarn {

struct StorageWorker::OutputCounters {
  static constexpr std::int64_t kNoChunk = -1;
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::int64_t> chunk{kNoChunk};
};

namespace {

using OutputCounters = StorageWorker::OutputCounters;

constexpr std::string_view kTarget = "tarnserve::workers::storager";
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Buffered data reaches the disk this long after the last event of a burst.
constexpr auto kIdleFlush = std::chrono::milliseconds(20);
// The longest an idle writer waits for input. Being told to stop wakes it at once (see
// `wake_blocked`), so this only bounds a wait that nothing else ends.
constexpr std::chrono::milliseconds kIdleWait{1000};
constexpr std::uint64_t kNoStop = StopPoint::kNoStop;
constexpr auto kSpeedReportPeriod = std::chrono::seconds(1);
// After a writer failure the next attempt waits this long, doubling up to the longest pause.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{5000};
// How often a writer looks whether its output is still the acquisition it started on.
constexpr auto kOutputCheckPeriod = std::chrono::seconds(1);

// Chunks sync their data before listing it unless TARN_BENCH_UNSYNCED_INDEX=1: set only by
// bench_ingest.py --unsynced-baseline, for the figure of recording without the syncs.
bool durable_chunks() {
  static const bool durable = [] {
    const char* value = std::getenv("TARN_BENCH_UNSYNCED_INDEX");
    return !(value && std::string_view(value) == "1");
  }();
  return durable;
}

// "2024-05-01 12:00:00 UTC": when a writer failure began, for the last-error text.
std::string utc_now_text() {
  const auto t = log::to_civil(std::chrono::system_clock::now());
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02} UTC", log::year_text(t.year), t.month, t.day,
                     t.hour, t.minute, t.second);
}

// Which directory a path names, so that another acquisition moved in under the output's
// name is not taken for the output.
struct DirIdentity {
  dev_t device;
  ino_t inode;
};

std::optional<DirIdentity> identity_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return DirIdentity{st.st_dev, st.st_ino};
}

// One run of a writer: appends events to the acquisition's chunks until told to stop.
class Writer {
 public:
  Writer(Acquisition acquisition, BytesReceiver events_rx, std::uint64_t capacity,
         std::shared_ptr<StopPoint> stop_at, std::shared_ptr<std::atomic<bool>> finish,
         std::shared_ptr<std::atomic<bool>> ended, std::shared_ptr<PipelineStats> stats,
         std::shared_ptr<OutputCounters> output, std::shared_ptr<DiskSpaceWatch> disk,
         RootNamespace& names)
      : acquisition_(std::move(acquisition)),
        events_rx_(std::move(events_rx)),
        capacity_(capacity),
        stop_at_(std::move(stop_at)),
        finish_(std::move(finish)),
        ended_(std::move(ended)),
        stats_(std::move(stats)),
        output_(std::move(output)),
        disk_(std::move(disk)),
        names_(names),
        span_(log::Level::Info, kTarget, "run_storager_impl") {}

  // Takes over the acquisition under the root's namespace lock, adding it to the directories
  // recorded into: chunks already on disk are kept and what a killed writer left is repaired
  // (`repair_for_writing`: a chunk left pre-allocated is cut back to its content, a data file
  // without its index does not block the number), and numbering continues after them.
  // False, taking nothing over, when the directory is no longer an acquisition (deleted or
  // moved since it was opened). Runs before the output is reported as set.
  bool prepare() {
    TARN_DEBUG(kTarget, &span_, fmt::format("Running storager for root: \"{}\"", display_name()));
    std::lock_guard lock(names_.mutex);
    if (is_acquisition(acquisition_.path())) claim_ = names_.claim(acquisition_.path());
    if (!claim_) {
      TARN_ERROR(
          kTarget, &span_,
          fmt::format("Output acquisition \"{}\" was deleted or moved before recording began",
                      display_name()));
      return false;
    }
    identity_ = identity_of(acquisition_.path());
    for (const auto& repair : repair_for_writing(acquisition_.path())) {
      if (repair.warning()) {
        TARN_WARN(kTarget, &span_, repair.describe());
      } else {
        TARN_INFO(kTarget, &span_, repair.describe());
      }
    }
    next_chunk_ = acquisition_.chunk_count();
    disk_->check();
    return true;
  }

  // Gives up the directory taken over by `prepare`; once run has ended.
  void release() {
    if (!claim_) return;
    std::lock_guard lock(names_.mutex);
    names_.release(*claim_);
    claim_.reset();
  }

  void run() {
    // Whatever was sent before the switch to this output was taken by the writer before it,
    // or, with no output before, discarded and counted by the command loop: everything
    // queued now arrived for this output and is kept.
    last_event_ = last_report_ = last_check_ = Clock::now();

    std::vector<Bytes> batch;
    while (!gone_) {
      // Taken before the flags are read: a stop after this point ends the wait below.
      const auto ticket = events_rx_.wake_ticket();
      // Told to stop: everything sent before the switch is taken (and was written in earlier
      // rounds); what was sent after it is the next output's.
      if (stopped()) {
        TARN_DEBUG(kTarget, &span_, "Received shutdown request for storager worker");
        break;
      }
      // Once no more events can come (or the owner is going away), write what is queued and
      // end: nothing that reached the writer is dropped unless writing fails.
      const bool last_round = events_rx_.senders_gone() || finish_->load(std::memory_order_relaxed);
      disk_->check();
      if (Clock::now() - last_check_ >= kOutputCheckPeriod) {
        last_check_ = Clock::now();
        if (!output_still_there()) {
          end_output();
          break;
        }
      }
      batch.clear();
      take(batch);
      if (batch.empty() && !last_round) {
        idle_round();
        if (gone_) break;
        wait_for_input(batch, ticket);
      }
      if (!batch.empty()) {
        handle_batch(batch, last_round);
        maybe_report_speed();
      }
      if (last_round) break;
    }
    if (chunk_) close_chunk();
    if (failing_) {
      TARN_WARN(
          kTarget, &span_,
          fmt::format("Writer ended during a writer failure; {} events were lost", failing_->lost));
    }
  }

 private:
  // A failure that goes on: it is logged when it starts and when it ends, and writing is
  // retried with growing pauses while the events that arrive meanwhile are dropped.
  struct Episode {
    Clock::duration backoff;
    Clock::time_point retry_at;
    std::uint64_t lost = 0;
  };

  std::string display_name() const {
    return acquisition_.name().value_or(acquisition_.path().string());
  }

  // The flush of a burst's tail, and the sync that lists its events.
  void idle_round() {
    if (Clock::now() - last_event_ <= kIdleFlush || !chunk_ || chunk_->unlisted_events() == 0) {
      return;
    }
    TARN_DEBUG(kTarget, &span_, "No event received within timeout; flushing chunk");
    if (auto done = chunk_->truncate(); !done) {
      chunk_failed(done.error());
      return;
    }
    confirm_pending();
  }

  // Sleeps until an event arrives, the pending flush is due, the writer is told to stop (a
  // wake after `ticket`) or the idle period ends. Whatever arrived is moved into `batch`.
  void wait_for_input(std::vector<Bytes>& batch, std::uint64_t ticket) {
    auto wait = kIdleWait;
    if (chunk_ && chunk_->unlisted_events() > 0) {
      const auto due = last_event_ + kIdleFlush + std::chrono::microseconds(200) - Clock::now();
      wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(due),
                      std::chrono::milliseconds(1));
      wait = std::min(wait, std::chrono::milliseconds(kIdleFlush));
    }
    if (events_rx_.wait_queued_for(wait, ticket)) take(batch);
  }

  // Takes what is queued, but never an event sent after the switch that stops this writer.
  void take(std::vector<Bytes>& batch) {
    std::lock_guard lock(stop_at_->mutex);
    if (stop_at_->at == kNoStop) {
      events_rx_.try_receive_all(batch);
    } else {
      events_rx_.try_receive_through(batch, stop_at_->at);
    }
  }

  // Whether every event up to the stop point has been taken (and, in earlier rounds, handled).
  bool stopped() const {
    std::lock_guard lock(stop_at_->mutex);
    return stop_at_->at != kNoStop && events_rx_.taken_count() >= stop_at_->at;
  }

  // In the last round a failing writer tries once more whatever the pause, so that what is
  // queued at the end gets its chance.
  void handle_batch(std::vector<Bytes>& batch, bool last_round) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (failing_ && !last_round && Clock::now() < failing_->retry_at) {
        drop(batch.size() - i);
        return;
      }
      if (!handle_event(batch[i])) {
        drop(batch.size() - i - 1);
        return;
      }
    }
  }

  // False when writing failed; the event is counted as lost then.
  bool handle_event(const Bytes& event) {
    last_event_ = Clock::now();
    bytes_since_report_ += event.size();
    if (chunk_ && chunk_->last_event_offset() + event.size() >= chunk_->capacity()) {
      if (!close_chunk()) {
        drop(1);
        return false;
      }
    }
    if (!chunk_ && !open_next_chunk()) {
      drop(1);
      return false;
    }
    if (auto written = chunk_->write(event); !written) {
      if (written.error().kind() == AcquisitionErrorKind::FullChunk) {
        // Larger than any chunk: this event can never be stored, the next one may.
        failed(fmt::format("Failed to write data to chunk {}: {}", chunk_number_,
                           written.error().diagnostic()),
               /*back_off=*/false);
        drop(1);
      } else {
        // The failed event may still reach the index when the chunk is finalized.
        pending_.push_back(event.size());
        chunk_failed(written.error());
      }
      return false;
    }
    pending_.push_back(event.size());
    confirm_listed();
    if (failing_) recovered();
    return true;
  }

  bool open_next_chunk() {
    auto metadata = acquisition_.metadata_str();
    if (!metadata) {
      failed(fmt::format("Failed to open next chunk file: {}", metadata.error().diagnostic()));
      return false;
    }
    auto opened = WriteChunkFileBuilder()
                      .capacity(capacity_)
                      .durable(durable_chunks())
                      .metadata(*metadata)
                      .open(acquisition_.path(), next_chunk_);
    if (!opened) {
      failed(fmt::format("Failed to open next chunk file: {}", opened.error().diagnostic()));
      return false;
    }
    chunk_.emplace(std::move(*opened));
    chunk_number_ = next_chunk_;
    chunk_listed_ = 0;
    output_->chunk.store(static_cast<std::int64_t>(next_chunk_), std::memory_order_relaxed);
    ++next_chunk_;
    return true;
  }

  // Finalizes the open chunk; false (a failure begun or continued) when its content could
  // not be written out.
  bool close_chunk() {
    if (auto done = chunk_->truncate(); !done) {
      chunk_failed(done.error());
      return false;
    }
    confirm_pending();
    forget_chunk();
    return true;
  }

  void forget_chunk() {
    chunk_.reset();
    output_->chunk.store(OutputCounters::kNoChunk, std::memory_order_relaxed);
  }

  void count_written(std::uint64_t events, std::uint64_t bytes) {
    PipelineStats::add(stats_->events_written, events);
    PipelineStats::add(stats_->event_bytes_written, bytes);
    output_->events.fetch_add(events, std::memory_order_relaxed);
    output_->bytes.fetch_add(bytes, std::memory_order_relaxed);
  }

  // The oldest `events` pending events are in the files.
  void confirm(std::uint64_t events) {
    std::uint64_t bytes = 0;
    for (std::uint64_t i = 0; i < events; ++i) {
      bytes += pending_.front();
      pending_.pop_front();
    }
    count_written(events, bytes);
    chunk_listed_ += events;
  }

  // After a cut the chunk lists every event it took: all of them are written.
  void confirm_pending() { confirm(pending_.size()); }

  // Waiting for the stream to pause would leave the figures standing still (a status page
  // would see a healthy run record nothing). Every time the chunk writes index entries (a
  // group synced, or without syncs the buffer written out), the events they list are in the
  // files: they count at once.
  void confirm_listed() {
    const std::uint64_t waiting = chunk_->unlisted_events();
    if (waiting < pending_.size()) confirm(pending_.size() - waiting);
  }

  // Writing to the open chunk failed: the chunk is finalized as far as it goes, so that what
  // it lists stays readable, and writing goes on in a new chunk. Whatever the chunk took but
  // does not list is lost. A chunk that lists nothing is removed, so retries on a full disk
  // leave no trail of empty chunks and the number is used again.
  void chunk_failed(const AcquisitionError& error) {
    const auto number = chunk_number_;
    const auto text =
        fmt::format("Failed to write data to chunk {}: {}", number, error.diagnostic());
    forget_chunk();  // a last attempt at writing out the buffer, result ignored
    const fs::path dir = acquisition_.path();
    std::error_code ec;
    const auto index_size = fs::file_size(chunk_index_path(dir, number), ec);
    const std::uint64_t listed = ec ? chunk_listed_ : index_size / kIndexEntrySize;
    const std::uint64_t pending = pending_.size();
    const std::uint64_t saved =
        std::min(pending, listed > chunk_listed_ ? listed - chunk_listed_ : 0);
    // Which of the pending events were saved is not known, so neither are their bytes.
    count_written(saved, 0);
    const std::uint64_t lost = pending - saved;
    pending_.clear();
    if (!ec && listed == 0) {
      fs::remove(chunk_data_path(dir, number), ec);
      fs::remove(chunk_index_path(dir, number), ec);
      --next_chunk_;
    }
    failed(text);
    drop(lost);
  }

  // Starts a failure episode (logged once, counted) or, within one, pushes the next attempt
  // further out. When the output directory is no longer the acquisition, recording to it ends.
  void failed(const std::string& what, bool back_off = true) {
    if (!output_still_there()) {
      end_output();
      return;
    }
    const auto now = Clock::now();
    if (!failing_) {
      TARN_ERROR(kTarget, &span_, what);
      note_error(what);
      failing_ = Episode{.backoff = kFirstRetry, .retry_at = now};
    } else {
      failing_->backoff = std::min<Clock::duration>(failing_->backoff * 2, kLongestRetry);
    }
    failing_->retry_at = back_off ? now + failing_->backoff : now;
  }

  void recovered() {
    TARN_WARN(kTarget, &span_,
              fmt::format("Recording resumed after a writer failure; {} events were lost",
                          failing_->lost));
    failing_.reset();
  }

  void note_error(const std::string& what) {
    PipelineStats::add(stats_->writer_errors, 1);
    stats_->set_last_writer_error(fmt::format("{}: {}", utc_now_text(), what));
  }

  void drop(std::uint64_t n) {
    if (n == 0) return;
    PipelineStats::add(stats_->writer_events_dropped, n);
    if (failing_) failing_->lost += n;
  }

  // Whether the output is still the acquisition this writer started on. Only a definite
  // answer counts: a path that cannot be looked at for another reason is given the benefit
  // of the doubt (writing will fail and be retried if it is really unusable).
  bool output_still_there() const {
    const fs::path& path = acquisition_.path();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    if (!S_ISDIR(st.st_mode)) return false;
    if (identity_ && (st.st_dev != identity_->device || st.st_ino != identity_->inode)) {
      return false;
    }
    if (::stat((path / kMetadataFileName).c_str(), &st) != 0) {
      return errno != ENOENT && errno != ENOTDIR;
    }
    return true;
  }

  // The output was moved or deleted behind the server's back: nothing more can be written
  // to it. The writer ends and the command loop forgets the output.
  void end_output() {
    const auto what = fmt::format(
        "Output acquisition \"{}\" is no longer an acquisition; recording to it has ended",
        display_name());
    TARN_ERROR(kTarget, &span_, what);
    if (!failing_) {
      note_error(what);
      failing_ = Episode{.backoff = kFirstRetry, .retry_at = Clock::now()};
    }
    gone_ = true;
    ended_->store(true);
    stats_->output_set.store(false);
  }

  void maybe_report_speed() {
    const auto now = Clock::now();
    const auto elapsed = now - last_report_;
    if (elapsed <= kSpeedReportPeriod) return;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = static_cast<double>(bytes_since_report_) / seconds / 1000.0;
    const auto speed = static_cast<std::uint32_t>(
        std::clamp(rate, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
    const std::size_t unwritten = chunk_ ? chunk_->unwritten_amount() / 1000 : 0;
    TARN_DEBUG(kTarget, &span_,
               fmt::format("Storager speed={} KB/s, unwritten amount={} KB", speed, unwritten));
    last_report_ = now;
    bytes_since_report_ = 0;
  }

  Acquisition acquisition_;
  BytesReceiver events_rx_;
  std::uint64_t capacity_;
  // The number of the last event of the stream this writer takes (kNoStop: no end yet).
  std::shared_ptr<StopPoint> stop_at_;
  std::shared_ptr<std::atomic<bool>> finish_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::shared_ptr<PipelineStats> stats_;
  std::shared_ptr<OutputCounters> output_;
  std::shared_ptr<DiskSpaceWatch> disk_;
  RootNamespace& names_;
  // The directory taken over, while it is claimed in `names_`.
  std::optional<RootNamespace::Claim> claim_;
  log::Span span_;
  std::optional<DirIdentity> identity_;
  std::optional<WriteChunkFile> chunk_;
  // The number of the open chunk, and of the one to open next.
  std::uint64_t chunk_number_ = 0;
  std::uint64_t next_chunk_ = 0;
  // The size of each event the open chunk took that may still wait in its buffer, oldest
  // first, and the events it is known to list.
  std::deque<std::uint64_t> pending_;
  std::uint64_t chunk_listed_ = 0;
  std::optional<Episode> failing_;
  bool gone_ = false;
  Clock::time_point last_event_;
  Clock::time_point last_report_;
  Clock::time_point last_check_;
  std::uint64_t bytes_since_report_ = 0;
};

}  // namespace

struct StorageWorker::WriterRun {
  std::thread thread;
  std::atomic<bool> done{false};
};

StorageWorker::StorageWorker(std::filesystem::path root, BytesReceiver events_rx,
                             std::uint64_t chunk_capacity, std::shared_ptr<PipelineStats> stats)
    : channels_(WorkerChannels<StorageCommand, StorageReply>::create()),
      root_(std::move(root)),
      events_rx_(std::move(events_rx)),
      chunk_capacity_(chunk_capacity),
      stats_(stats ? std::move(stats) : std::make_shared<PipelineStats>()),
      disk_(std::make_shared<DiskSpaceWatch>(root_)),
      finish_(std::make_shared<std::atomic<bool>>(false)),
      ended_(make_channel<bool>()),
      prepared_(make_channel<bool>()) {}

StorageWorker::~StorageWorker() {
  finish_->store(true);
  events_rx_.wake_blocked();
  std::lock_guard lock(writers_mutex_);
  for (auto& run : writers_) {
    if (run->thread.joinable()) run->thread.join();
  }
}

struct StorageWorker::Commands {
  StorageWorker& worker;
  const log::Span& span;

  boost::asio::awaitable<StorageReply> serve(StorageSetOutput& command) {
    auto outcome = co_await worker.set_output_now(std::move(command.name), span);
    co_return outcome;
  }
  boost::asio::awaitable<StorageReply> serve(StorageGetOutput&) {
    worker.forget_ended_output();
    StorageReply reply;
    if (worker.output_) reply = worker.output_->filename().string();
    co_return reply;
  }
  boost::asio::awaitable<StorageReply> serve(StorageStop&) {
    TARN_DEBUG(kTarget, &span, "Stopping storage worker");
    // The writer goes on until the event channel closes; only the handle is forgotten.
    worker.forget_output();
    co_return StorageReply{};
  }
};

boost::asio::awaitable<void> StorageWorker::start() {
  log::Span span(log::Level::Info, kTarget, "run_storager_task_controller");
  Commands commands{*this, span};
  co_await serve_commands<StorageStop>(channels_, commands, kTarget);
}

boost::asio::awaitable<StorageReply> StorageWorker::set_output_now(std::optional<std::string> name,
                                                                   const log::Span& span) {
  if (!name) {
    TARN_DEBUG(kTarget, &span, "Stopping acquisition output");
    stop_writer();
    forget_output();
    // Answered once the writer has written every event cut before this point and finalized
    // its chunk: a client that clears the output can read, move or delete the acquisition at
    // once.
    co_await wait_for_writers();
    co_return StorageReply{};
  }
  TARN_DEBUG(kTarget, &span, fmt::format("Changing output acquisition to: \"{}\"", *name));
  forget_ended_output();
  // Only a plain name may be joined to the root: nothing outside it becomes the output.
  auto acquisition = is_plain_acquisition_name(*name)
                         ? Acquisition::open(root_ / *name)
                         : tl::unexpected(AcquisitionError(AcquisitionErrorKind::InvalidPath));
  if (!acquisition) {
    TARN_ERROR(kTarget, &span,
               fmt::format("Could not open acquisition for writing: {}",
                           acquisition.error().diagnostic()));
    const auto& why = acquisition.error().detail();
    co_return tl::unexpected(StorageRefusal{
        StorageWorkerError::InvalidPath,
        why.empty() ? fmt::format("{:?} is not one plain path component", lossy_utf8(*name))
                    : fmt::format("{:?} is not an acquisition in the output root: {}",
                                  lossy_utf8(*name), why)});
  }
  if (stop_flag_) {
    // The writer of the old output takes every event cut before this point; the new one
    // starts after it has ended, with what was cut since.
    stop_writer();
  } else {
    discard_unclaimed();
  }
  stop_flag_ = std::make_shared<StopPoint>();
  output_ended_ = std::make_shared<std::atomic<bool>>(false);
  output_counters_ = std::make_shared<OutputCounters>();
  output_ = root_ / *name;
  publish_output();
  const bool taken = co_await start_writer(std::move(*acquisition));
  if (!taken) {
    forget_output();
    co_return tl::unexpected(StorageRefusal{
        StorageWorkerError::InvalidPath,
        fmt::format(
            "{:?} is not an acquisition in the output root: it was deleted or moved meanwhile",
            lossy_utf8(*name))});
  }
  stats_->output_set.store(true);
  co_return StorageReply{};
}

void StorageWorker::forget_ended_output() {
  if (!output_ended_ || !output_ended_->load()) return;
  // The writer has ended by itself; its thread is joined when the next one starts.
  forget_output();
}

void StorageWorker::forget_output() {
  stop_flag_.reset();
  output_ended_.reset();
  output_counters_.reset();
  output_.reset();
  stats_->output_set.store(false);
  publish_output();
}

void StorageWorker::discard_unclaimed() {
  std::vector<Bytes> discarded;
  events_rx_.try_receive_all(discarded);
  if (discarded.empty()) return;
  std::uint64_t bytes = 0;
  for (const auto& event : discarded) bytes += event.size();
  PipelineStats::add(stats_->no_output_events_dropped, discarded.size());
  PipelineStats::add(stats_->no_output_event_bytes_dropped, bytes);
  TARN_INFO(kTarget, nullptr,
            fmt::format("{} events ({} bytes) cut while no output was set were discarded",
                        discarded.size(), bytes));
}

const PipelineStats& StorageWorker::stats() const { return *stats_; }

const std::shared_ptr<DiskSpaceWatch>& StorageWorker::disk_space() const { return disk_; }

void StorageWorker::publish_output() {
  std::lock_guard lock(published_mutex_);
  published_name_.reset();
  if (output_) published_name_ = output_->filename().string();
  published_ended_ = output_ended_;
  published_counters_ = output_counters_;
}

std::optional<std::string> StorageWorker::output_name() const {
  std::lock_guard lock(published_mutex_);
  if (published_ended_ && published_ended_->load()) return std::nullopt;
  return published_name_;
}

std::optional<OutputProgress> StorageWorker::output_progress() const {
  std::lock_guard lock(published_mutex_);
  if (!published_name_ || !published_counters_) return std::nullopt;
  if (published_ended_ && published_ended_->load()) return std::nullopt;
  OutputProgress progress{.name = *published_name_,
                          .events = published_counters_->events.load(std::memory_order_relaxed),
                          .bytes = published_counters_->bytes.load(std::memory_order_relaxed),
                          .chunk = std::nullopt};
  const auto chunk = published_counters_->chunk.load(std::memory_order_relaxed);
  if (chunk != OutputCounters::kNoChunk) progress.chunk = static_cast<std::uint64_t>(chunk);
  return progress;
}

void StorageWorker::stop_writer() {
  if (!stop_flag_) return;
  {
    std::lock_guard lock(stop_flag_->mutex);
    stop_flag_->at = events_rx_.sent_count();
  }
  events_rx_.wake_blocked();
}

boost::asio::awaitable<void> StorageWorker::wait_for_writers() {
  // Each stopped writer, woken if it waited, ends within one batch and says so on `ended_`;
  // a note from a writer joined earlier only costs one more look.
  for (;;) {
    {
      std::lock_guard lock(writers_mutex_);
      std::erase_if(writers_, [](const std::shared_ptr<WriterRun>& run) {
        if (!run->done.load()) return false;
        run->thread.join();
        return true;
      });
      if (writers_.empty()) break;
    }
    co_await ended_.second.receive();
  }
}

boost::asio::awaitable<bool> StorageWorker::start_writer(Acquisition acquisition) {
  // Two writers never share the event stream or number chunks of one acquisition at once.
  co_await wait_for_writers();
  auto run = std::make_shared<WriterRun>();
  auto writer = std::make_shared<Writer>(std::move(acquisition), events_rx_, chunk_capacity_,
                                         stop_flag_, finish_, output_ended_, stats_,
                                         output_counters_, disk_, root_namespace(root_));
  run->thread =
      std::thread([writer, done = run.get(), ended = ended_.first, prepared = prepared_.first] {
        const bool taken = writer->prepare();
        prepared.send(taken);
        if (taken) {
          writer->run();
          writer->release();
        }
        done->done.store(true);
        ended.send(true);
      });
  {
    std::lock_guard lock(writers_mutex_);
    writers_.push_back(std::move(run));
  }
  // The answer waits for the file work of taking the acquisition over, so a client that set
  // the output sees its chunks cut back. Writers start one at a time: this note is this one's.
  auto taken = co_await prepared_.second.receive();
  co_return taken && *taken;
}

boost::asio::awaitable<Requested<tl::expected<void, StorageRefusal>>> StorageWorker::set_output(
    std::optional<std::string> name) const {
  // The command is built before the co_await: no temporary with a destructor may share its
  // full-expression (see runtime.h).
  StorageCommand command{StorageSetOutput{std::move(name)}};
  auto reply = co_await request(std::move(command));
  co_return reply.map([](const StorageReply& r) { return r.map([](const auto&) {}); });
}

boost::asio::awaitable<Requested<std::optional<std::string>>> StorageWorker::output() const {
  StorageCommand command{StorageGetOutput{}};
  auto reply = co_await request(std::move(command));
  co_return std::move(reply).map(
      [](StorageReply&& r) { return r ? std::move(*r) : std::optional<std::string>(); });
}

boost::asio::awaitable<Requested<void>> StorageWorker::stop() const {
  StorageCommand command{StorageStop{}};
  auto reply = co_await request(std::move(command));
  co_return reply.map([](const StorageReply&) {});
}

boost::asio::awaitable<Requested<StorageReply>> StorageWorker::request(
    StorageCommand command) const {
  return request_or_report(channels_.response_handler, std::move(command), kTarget,
                           "storage worker request failed; the channels were dropped");
}

}  // namespace tarn
