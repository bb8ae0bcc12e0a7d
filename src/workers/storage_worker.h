// The storage worker: writes events into the current output acquisition. It owns the
// writer and serves its commands one at a time; `start` runs the command loop and is
// called once by the worker set. Requests may come from any coroutine.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "workers/bytes.h"
#include "workers/request.h"
#include "workers/worker_errors.h"

namespace tarn {

struct StorageStop {};
using StorageCommand = std::variant<StorageStop>;
using StorageReply = tl::expected<void, StorageWorkerError>;

class StorageWorker {
 public:
  StorageWorker(std::filesystem::path root, BytesReceiver events_rx);

  boost::asio::awaitable<void> start();
  boost::asio::awaitable<bool> stop() const;
  boost::asio::awaitable<std::optional<StorageReply>> request(StorageCommand command) const;

 private:
  WorkerChannels<StorageCommand, StorageReply> channels_;
  std::filesystem::path root_;
  BytesReceiver events_rx_;
};

}  // namespace tarn
