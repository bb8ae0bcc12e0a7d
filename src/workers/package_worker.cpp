#include "workers/package_worker.h"

#include "logging/log.h"
#include "workers/report_failure.h"

namespace tarn {

namespace {
constexpr std::string_view kTarget = "tarnserve::workers::packager";
}

PackageWorker::PackageWorker(BytesReceiver data_rx, BytesSender events_tx, BytesSender answers_tx)
    : channels_(WorkerChannels<PackageCommand, PackageReply>::create()),
      data_rx_(std::move(data_rx)),
      events_tx_(std::move(events_tx)),
      answers_tx_(std::move(answers_tx)) {}

boost::asio::awaitable<void> PackageWorker::start() {
  log::Span span(log::Level::Info, kTarget, "run_packager_task_controller");
  while (auto command = co_await channels_.command_rx.receive()) {
    if (std::holds_alternative<PackageStop>(command->inner)) {
      TARN_DEBUG(kTarget, &span, "Trying to stop package worker");
      channels_.response_tx.send({PackageReply{}, command->id});
      break;
    }
  }
}

boost::asio::awaitable<bool> PackageWorker::stop() const {
  auto reply = co_await request(PackageStop{});
  co_return reply.has_value();
}

boost::asio::awaitable<std::optional<PackageReply>> PackageWorker::request(
    PackageCommand command) const {
  return request_or_report(channels_.response_handler, std::move(command), kTarget,
                           "package worker request failed; the channels were dropped");
}

}  // namespace tarn
