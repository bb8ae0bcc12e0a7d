// The connection worker: owns the server's single board link and serves its commands one
// at a time. Requests may come from any coroutine; `start` runs the command loop and is
// called once by the worker set.
#pragma once

#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "workers/bytes.h"
#include "workers/request.h"
#include "workers/worker_errors.h"

namespace tarn {

struct ConnectionStop {};
using ConnectionCommand = std::variant<ConnectionStop>;
using ConnectionReply = tl::expected<void, ConnectionWorkerError>;

class ConnectionWorker {
 public:
  explicit ConnectionWorker(BytesSender from_board_tx);

  // The controller loop; returns after Stop or when every command sender is gone.
  boost::asio::awaitable<void> start();
  // Sends Stop and waits for its reply; false when the request failed.
  boost::asio::awaitable<bool> stop() const;
  // The generic request with this worker's failure message; nullopt when it failed.
  boost::asio::awaitable<std::optional<ConnectionReply>> request(ConnectionCommand command) const;

 private:
  WorkerChannels<ConnectionCommand, ConnectionReply> channels_;
  BytesSender from_board_tx_;
};

}  // namespace tarn
