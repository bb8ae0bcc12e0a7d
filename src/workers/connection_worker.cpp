#include "workers/connection_worker.h"

#include "logging/log.h"
#include "workers/report_failure.h"

namespace tarn {

namespace {
constexpr std::string_view kTarget = "tarnserve::workers::connection";
}

ConnectionWorker::ConnectionWorker(BytesSender from_board_tx)
    : channels_(WorkerChannels<ConnectionCommand, ConnectionReply>::create()),
      from_board_tx_(std::move(from_board_tx)) {}

boost::asio::awaitable<void> ConnectionWorker::start() {
  log::Span span(log::Level::Info, kTarget, "run_connection_task_controller");
  while (auto command = co_await channels_.command_rx.receive()) {
    bool stop = std::holds_alternative<ConnectionStop>(command->inner);
    channels_.response_tx.send({ConnectionReply{}, command->id});
    if (stop) break;
  }
}

boost::asio::awaitable<bool> ConnectionWorker::stop() const {
  auto reply = co_await request(ConnectionStop{});
  co_return reply.has_value();
}

boost::asio::awaitable<std::optional<ConnectionReply>> ConnectionWorker::request(
    ConnectionCommand command) const {
  return request_or_report(channels_.response_handler, std::move(command), kTarget,
                           "connection worker request failed; the channels were dropped");
}

}  // namespace tarn
