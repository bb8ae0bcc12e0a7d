#include "workers/storage_worker.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "acq/acquisition.h"
#include "acq/acquisition_name.h"
#include "acq/chunk_file.h"
#include "workers/report_failure.h"

namespace tarn {

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::storager";
using Clock = std::chrono::steady_clock;

// Buffered data reaches the disk this long after the last event of a burst.
constexpr auto kIdleFlush = std::chrono::milliseconds(20);
// The longest an idle writer waits for input. Being told to stop wakes it at once (see
// `wake_blocked`), so this only bounds a wait that nothing else ends.
constexpr std::chrono::milliseconds kIdleWait{1000};
constexpr auto kSpeedReportPeriod = std::chrono::seconds(1);

// One run of a writer: appends events to the acquisition's chunks until told to stop.
class Writer {
 public:
  Writer(Acquisition acquisition, BytesReceiver events_rx, std::uint64_t capacity,
         std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> finish)
      : acquisition_(std::move(acquisition)),
        events_rx_(std::move(events_rx)),
        capacity_(capacity),
        stop_(std::move(stop)),
        finish_(std::move(finish)),
        span_(log::Level::Info, kTarget, "run_storager_impl") {}

  void run() {
    TARN_DEBUG(kTarget, &span_,
               fmt::format("Running storager for root: \"{}\"",
                           acquisition_.name().value_or(acquisition_.path().string())));
    // What was queued before the switch was discarded by the command loop before it
    // answered; anything queued now arrived for this output and is kept.
    // Chunks already on disk are kept: numbering continues after them.
    next_chunk_ = acquisition_.chunk_count();
    last_event_ = last_report_ = Clock::now();

    std::vector<Bytes> batch;
    for (;;) {
      // Taken before the flags are read: a stop after this point ends the wait below.
      const auto ticket = events_rx_.wake_ticket();
      if (stop_->load(std::memory_order_relaxed)) {
        TARN_DEBUG(kTarget, &span_, "Received shutdown request for storager worker");
        break;
      }
      // Once no more events can come (or the owner is going away), write what is queued and
      // end: nothing that reached the writer is dropped.
      const bool last_round =
          events_rx_.senders_gone() || finish_->load(std::memory_order_relaxed);
      batch.clear();
      events_rx_.try_receive_all(batch);
      if (batch.empty() && !last_round) {
        if (!idle_round()) break;
        wait_for_input(batch, ticket);
      }
      if (!batch.empty()) {
        handle_batch(batch);
        maybe_report_speed();
      }
      if (last_round) break;
    }
    chunk_.reset();  // finalizes the chunk
  }

 private:
  // The flush of a burst's tail; false when the writer must end.
  bool idle_round() {
    if (Clock::now() - last_event_ <= kIdleFlush || !chunk_ || chunk_->unwritten_amount() == 0) {
      return true;
    }
    TARN_DEBUG(kTarget, &span_, "No event received within timeout; flushing chunk");
    if (auto done = chunk_->truncate(); !done) {
      TARN_DEBUG(kTarget, &span_,
                 fmt::format("Unable to truncate chunk due to {}", done.error().diagnostic()));
      return false;
    }
    return true;
  }

  // Sleeps until an event arrives, the pending flush is due, the writer is told to stop (a
  // wake after `ticket`) or the idle period ends. Whatever arrived is moved into `batch`.
  void wait_for_input(std::vector<Bytes>& batch, std::uint64_t ticket) {
    auto wait = kIdleWait;
    if (chunk_ && chunk_->unwritten_amount() > 0) {
      const auto due = last_event_ + kIdleFlush + std::chrono::microseconds(200) - Clock::now();
      wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(due),
                      std::chrono::milliseconds(1));
      wait = std::min(wait, std::chrono::milliseconds(kIdleFlush));
    }
    if (auto first = events_rx_.receive_for(wait, ticket)) {
      batch.push_back(std::move(*first));
      events_rx_.try_receive_all(batch);
    }
  }

  void handle_batch(std::vector<Bytes>& batch) {
    for (auto& event : batch) {
      if (!handle_event(event)) break;
    }
  }

  // False when the rest of the batch must be dropped.
  bool handle_event(const Bytes& event) {
    last_event_ = Clock::now();
    bytes_since_report_ += event.size();
    if (!chunk_ || chunk_->last_event_offset() + event.size() >= chunk_->capacity()) {
      chunk_.reset();
      if (!open_next_chunk()) return false;
    }
    if (auto written = chunk_->write(event); !written) {
      TARN_ERROR(kTarget, &span_,
                 fmt::format("Failed to write data to chunk {}: {}", next_chunk_,
                             written.error().diagnostic()));
      return false;
    }
    return true;
  }

  bool open_next_chunk() {
    auto metadata = acquisition_.metadata_str();
    if (!metadata) {
      TARN_ERROR(kTarget, &span_,
                 fmt::format("Failed to open next chunk file: {}", metadata.error().diagnostic()));
      return false;
    }
    auto opened = WriteChunkFileBuilder().capacity(capacity_).metadata(*metadata).open(acquisition_.path(), next_chunk_);
    if (!opened) {
      TARN_ERROR(kTarget, &span_,
                 fmt::format("Failed to open next chunk file: {}", opened.error().diagnostic()));
      return false;
    }
    chunk_.emplace(std::move(*opened));
    ++next_chunk_;
    return true;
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
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> finish_;
  log::Span span_;
  std::optional<WriteChunkFile> chunk_;
  std::uint64_t next_chunk_ = 0;
  Clock::time_point last_event_;
  Clock::time_point last_report_;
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
      finish_(std::make_shared<std::atomic<bool>>(false)),
      ended_(make_channel<bool>()) {}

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
    StorageReply reply;
    if (worker.output_) reply = worker.output_->filename().string();
    co_return reply;
  }
  boost::asio::awaitable<StorageReply> serve(StorageStop&) {
    TARN_DEBUG(kTarget, &span, "Stopping storage worker");
    // The writer goes on until the event channel closes; only the handle is forgotten.
    worker.stop_flag_.reset();
    worker.output_.reset();
    co_return StorageReply{};
  }
};

boost::asio::awaitable<void> StorageWorker::start() {
  log::Span span(log::Level::Info, kTarget, "run_storager_task_controller");
  Commands commands{*this, span};
  co_await serve_commands<StorageStop>(channels_, commands);
}

boost::asio::awaitable<StorageReply> StorageWorker::set_output_now(
    std::optional<std::string> name, const log::Span& span) {
  if (!name) {
    TARN_DEBUG(kTarget, &span, "Stopping acquisition output");
    stop_writer();
    stop_flag_.reset();
    output_.reset();
    // Answered once the writer has finalized its chunk: a client that clears the output can
    // read, move or delete the acquisition at once.
    co_await wait_for_writers();
    co_return StorageReply{};
  }
  TARN_DEBUG(kTarget, &span, fmt::format("Changing output acquisition to: \"{}\"", *name));
  std::vector<Bytes> discarded;
  events_rx_.try_receive_all(discarded);
  // Only a plain name may be joined to the root: nothing outside it becomes the output.
  auto acquisition = is_plain_acquisition_name(*name)
                         ? Acquisition::open(root_ / *name)
                         : tl::unexpected(AcquisitionError(AcquisitionErrorKind::InvalidPath));
  if (!acquisition) {
    TARN_ERROR(kTarget, &span,
               fmt::format("Could not open acquisition for writing: {}",
                           acquisition.error().diagnostic()));
    co_return tl::unexpected(StorageWorkerError::InvalidPath);
  }
  stop_writer();
  stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  output_ = root_ / *name;
  co_await start_writer(std::move(*acquisition));
  co_return StorageReply{};
}

void StorageWorker::stop_writer() {
  if (!stop_flag_) return;
  stop_flag_->store(true);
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

boost::asio::awaitable<void> StorageWorker::start_writer(Acquisition acquisition) {
  // Two writers never share the event stream or number chunks of one acquisition at once.
  co_await wait_for_writers();
  auto run = std::make_shared<WriterRun>();
  auto writer = std::make_shared<Writer>(std::move(acquisition), events_rx_, chunk_capacity_,
                                         stop_flag_, finish_);
  run->thread = std::thread([writer, done = run.get(), ended = ended_.first] {
    writer->run();
    done->done.store(true);
    ended.send(true);
  });
  std::lock_guard lock(writers_mutex_);
  writers_.push_back(std::move(run));
}

boost::asio::awaitable<Requested<tl::expected<void, StorageWorkerError>>>
StorageWorker::set_output(std::optional<std::string> name) const {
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
