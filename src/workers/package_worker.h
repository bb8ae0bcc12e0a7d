// The package worker: cuts the board's byte stream into events and answers. It owns the
// packaging task and serves its commands one at a time; `start` runs the command loop and
// is called once by the worker set. Requests may come from any coroutine.
#pragma once

#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "workers/bytes.h"
#include "workers/request.h"
#include "workers/worker_errors.h"

namespace tarn {

struct PackageStop {};
using PackageCommand = std::variant<PackageStop>;
using PackageReply = tl::expected<void, PackageWorkerError>;

class PackageWorker {
 public:
  PackageWorker(BytesReceiver data_rx, BytesSender events_tx, BytesSender answers_tx);

  boost::asio::awaitable<void> start();
  boost::asio::awaitable<bool> stop() const;
  boost::asio::awaitable<std::optional<PackageReply>> request(PackageCommand command) const;

 private:
  WorkerChannels<PackageCommand, PackageReply> channels_;
  BytesReceiver data_rx_;
  BytesSender events_tx_;
  BytesSender answers_tx_;
};

}  // namespace tarn
