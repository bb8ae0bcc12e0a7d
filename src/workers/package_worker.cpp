#include "workers/package_worker.h"

#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "logging/log.h"
#include "runtime/task.h"
#include "workers/packager.h"
#include "workers/report_failure.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::packager";

// The one packager task the loop may run. Replacing it waits until the old task has ended,
// so that it cannot take chunks or send packages once the new one runs; leaving the loop in
// any way (also by cancellation) aborts it.
class RunningPackager {
 public:
  RunningPackager(asio::any_io_executor executor, PackagerChannels channels)
      : executor_(std::move(executor)), channels_(std::move(channels)) {}
  RunningPackager(const RunningPackager&) = delete;
  RunningPackager& operator=(const RunningPackager&) = delete;
  ~RunningPackager() { task_.abort(); }

  asio::awaitable<void> stop() {
    task_.abort();
    co_await task_.wait();
    task_ = Task();
  }

  asio::awaitable<void> restart(const PackagerConfig& config) {
    co_await stop();
    task_ = Task::spawn(executor_, run_packager(config, channels_));
  }

 private:
  asio::any_io_executor executor_;
  PackagerChannels channels_;
  Task task_;
};

}  // namespace

PackageWorker::PackageWorker(BytesReceiver data_rx, BytesSender events_tx, BytesSender answers_tx)
    : channels_(WorkerChannels<PackageCommand, PackageReply>::create()),
      data_rx_(std::move(data_rx)),
      events_tx_(std::move(events_tx)),
      answers_tx_(std::move(answers_tx)) {}

asio::awaitable<void> PackageWorker::start() {
  if (!events_tx_) co_return;
  co_await run_commands();
  events_tx_.reset();
}

asio::awaitable<void> PackageWorker::run_commands() {
  log::Span span(log::Level::Info, kTarget, "run_packager_task_controller");
  auto executor = co_await asio::this_coro::executor;
  RunningPackager packager(executor, PackagerChannels{data_rx_, *events_tx_, answers_tx_});
  std::optional<PackagerConfig> current;
  for (;;) {
    auto command = co_await channels_.command_rx.receive();
    if (!command) break;
    PackageReply reply;
    bool leave = false;
    if (auto* set = std::get_if<PackageSetConfiguration>(&command->inner)) {
      TARN_DEBUG(kTarget, &span, fmt::format("Starting packager: {}", set->config.debug()));
      current = std::move(set->config);
      co_await packager.restart(*current);
    } else if (std::holds_alternative<PackageReset>(command->inner)) {
      // The old packager ends first, so no chunk slips past the drain into it.
      if (current) co_await packager.stop();
      std::vector<Bytes> discarded;
      data_rx_.try_receive_all(discarded);
      if (current) {
        co_await packager.restart(*current);
      } else {
        reply = tl::unexpected(PackageWorkerError::NotInitialized);
      }
    } else {
      TARN_DEBUG(kTarget, &span, "Trying to stop package worker");
      co_await packager.stop();
      leave = true;
    }
    channels_.response_tx.send({reply, command->id});
    if (leave) break;
  }
}

asio::awaitable<std::optional<PackageReply>> PackageWorker::set_configuration(
    PackagerConfig config) const {
  return request(PackageSetConfiguration{std::move(config)});
}

asio::awaitable<std::optional<PackageReply>> PackageWorker::reset() const {
  return request(PackageReset{});
}

asio::awaitable<bool> PackageWorker::stop() const {
  auto reply = co_await request(PackageStop{});
  co_return reply.has_value();
}

asio::awaitable<std::optional<PackageReply>> PackageWorker::request(PackageCommand command) const {
  return request_or_report(channels_.response_handler, std::move(command), kTarget,
                           "package worker request failed; the channels were dropped");
}

}  // namespace tarn
