#include "workers/storage_worker.h"

#include "logging/log.h"
#include "workers/report_failure.h"

namespace tarn {

namespace {
constexpr std::string_view kTarget = "tarnserve::workers::storager";
}

StorageWorker::StorageWorker(std::filesystem::path root, BytesReceiver events_rx)
    : channels_(WorkerChannels<StorageCommand, StorageReply>::create()),
      root_(std::move(root)),
      events_rx_(std::move(events_rx)) {}

boost::asio::awaitable<void> StorageWorker::start() {
  log::Span span(log::Level::Info, kTarget, "run_storager_task_controller");
  while (auto command = co_await channels_.command_rx.receive()) {
    if (std::holds_alternative<StorageStop>(command->inner)) {
      TARN_DEBUG(kTarget, &span, "Stopping storage worker");
      channels_.response_tx.send({StorageReply{}, command->id});
      break;
    }
  }
}

boost::asio::awaitable<bool> StorageWorker::stop() const {
  auto reply = co_await request(StorageStop{});
  co_return reply.has_value();
}

boost::asio::awaitable<std::optional<StorageReply>> StorageWorker::request(
    StorageCommand command) const {
  return request_or_report(channels_.response_handler, std::move(command), kTarget,
                           "storage worker request failed; the channels were dropped");
}

}  // namespace tarn
