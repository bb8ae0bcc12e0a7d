#include "workers/package_worker.h"

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "logging/log.h"
#include "runtime/task.h"
#include "workers/packager_task.h"
#include "workers/report_failure.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::packager";

// The one packager task the loop may run. A new one starts only after `stop` has waited for
// the old one to end, so that it cannot take chunks or send packages once the new one runs
// (and the buffer they share is the new one's alone); leaving the loop in any way (also by
// cancellation) aborts it.
class RunningPackager {
 public:
  RunningPackager(asio::any_io_executor executor, PackagerChannels channels)
      : executor_(std::move(executor)), channels_(std::move(channels)) {}
  RunningPackager(const RunningPackager&) = delete;
  RunningPackager& operator=(const RunningPackager&) = delete;
  ~RunningPackager() { task_.abort(); }

  // An abort alone only asks the task to end. Waiting for it lets its frame unwind, so an event
  // that a variant still holds is handed on before a successor can send anything.
  asio::awaitable<void> stop() {
    task_.abort();
    co_await task_.wait();
    task_ = Task();
  }

  // Only after `stop` (or before the first start), when no task runs.
  void start(const PackagerConfig& config) {
    task_ = Task::spawn(executor_, run_packager(config, channels_));
  }

 private:
  asio::any_io_executor executor_;
  PackagerChannels channels_;
  Task task_;
};

}  // namespace

PackageWorker::PackageWorker(BytesReceiver data_rx, BytesSender events_tx, BytesSender answers_tx,
                             std::shared_ptr<PipelineStats> stats)
    : channels_(WorkerChannels<PackageCommand, PackageReply>::create()),
      data_rx_(std::move(data_rx)),
      events_tx_(std::move(events_tx)),
      answers_tx_(std::move(answers_tx)),
      stats_(stats ? std::move(stats) : std::make_shared<PipelineStats>()) {}

asio::awaitable<void> PackageWorker::start() {
  // A finished run leaves `events_tx_` empty, so a later call returns at once instead of serving
  // without an event channel.
  if (!events_tx_) co_return;
  co_await run_commands();
  // This must follow `run_commands`: the sender copies in its frame are gone by then, and this one
  // would otherwise keep the channel open.
  events_tx_.reset();
}

namespace {

// The command loop's state and one overload per command.
class PackageCommands {
 public:
  PackageCommands(asio::any_io_executor executor, PackagerChannels channels, BytesReceiver& data_rx,
                  PipelineStats& stats, const log::Span& span)
      : held_(channels.held),
        packager_(std::move(executor), std::move(channels)),
        data_rx_(data_rx),
        stats_(stats),
        span_(span) {}

  asio::awaitable<PackageReply> serve(PackageSetConfiguration& command) {
    TARN_DEBUG(kTarget, &span_, fmt::format("Starting packager: {}", command.config.debug()));
    // The old task ends before the buffer is looked at. Bytes held under other stop words are
    // no package of the new format; under the same ones they go on into the new packager.
    co_await packager_.stop();
    if (current_ && (current_->event_stop_word != command.config.event_stop_word ||
                     current_->answer_stop_word != command.config.answer_stop_word)) {
      if (const auto dropped = held_->drop_all(); dropped > 0) {
        PipelineStats::add(stats_.format_change_bytes_dropped, dropped);
        TARN_WARN(kTarget, &span_,
                  fmt::format("Data format changed to other stop words; {} bytes of board data "
                              "not yet cut were discarded",
                              dropped));
      }
    }
    current_ = std::move(command.config);
    packager_.start(*current_);
    stats_.set_data_format_model(current_->model);
    stats_.data_format_set.store(true, std::memory_order_relaxed);
    co_return PackageReply{};
  }

  asio::awaitable<PackageReply> serve(PackageReset&) {
    // The old packager ends first, so no chunk slips past the drain into it.
    if (current_) co_await packager_.stop();
    std::vector<Bytes> discarded;
    data_rx_.try_receive_all(discarded);
    std::uint64_t bytes = 0;
    for (const auto& chunk : discarded) bytes += chunk.size();
    if (!current_) {
      // Nothing could ever have cut these bytes: they count as data without a format.
      PipelineStats::add(stats_.unformatted_bytes_dropped, bytes);
      co_return tl::unexpected(PackageWorkerError::NotInitialized);
    }
    bytes += held_->drop_all();
    if (bytes > 0) {
      PipelineStats::add(stats_.restart_bytes_dropped, bytes);
      TARN_INFO(kTarget, &span_,
                fmt::format("Board data cleared; {} bytes not yet cut into packages were discarded",
                            bytes));
    }
    packager_.start(*current_);
    co_return PackageReply{};
  }

  asio::awaitable<PackageReply> serve(PackageStop&) {
    TARN_DEBUG(kTarget, &span_, "Trying to stop package worker");
    co_await packager_.stop();
    co_return PackageReply{};
  }

 private:
  std::shared_ptr<PackageBuffer> held_;
  RunningPackager packager_;
  BytesReceiver& data_rx_;
  PipelineStats& stats_;
  const log::Span& span_;
  // Empty until the first configuration arrives; a reset uses that to tell whether there is a
  // packager to restart.
  std::optional<PackagerConfig> current_;
};

}  // namespace

asio::awaitable<void> PackageWorker::run_commands() {
  log::Span span(log::Level::Info, kTarget, "run_packager_task_controller");
  auto executor = co_await asio::this_coro::executor;
  PackageCommands commands(executor,
                           PackagerChannels{data_rx_, *events_tx_, answers_tx_, stats_,
                                            std::make_shared<PackageBuffer>()},
                           data_rx_, *stats_, span);
  co_await serve_commands<PackageStop>(channels_, commands, kTarget);
}

asio::awaitable<Requested<PackageReply>> PackageWorker::set_configuration(
    PackagerConfig config) const {
  return request(PackageSetConfiguration{std::move(config)});
}

asio::awaitable<Requested<PackageReply>> PackageWorker::reset() const {
  return request(PackageReset{});
}

asio::awaitable<Requested<void>> PackageWorker::stop() const {
  auto reply = co_await request(PackageStop{});
  // Drops the worker's own answer, including an error inside it; only a failure of the request
  // itself reaches the caller.
  co_return reply.map([](const PackageReply&) {});
}

asio::awaitable<Requested<PackageReply>> PackageWorker::request(PackageCommand command) const {
  return request_or_report(channels_.response_handler, std::move(command), kTarget,
                           "package worker request failed; the channels were dropped");
}

}  // namespace tarn
