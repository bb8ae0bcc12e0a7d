// The connection worker: owns the server's single board link and serves its commands one
// at a time, so opening, replacing, closing and writing never overlap. For every link it
// opens it starts a reader (connection_reader.h) that feeds the board's bytes into the
// board-data channel, and stops it when the link is dropped.
//
// Requesters use the convenience calls below from any coroutine. Each returns a
// RequestFailure when the request itself failed (no answer within the 5 s request limit, or
// the worker is gone); that failure has already been reported with the worker's fixed
// message.
// `start` runs the command loop and is called once by the worker set.
//
// Thread safety: every member except `start` may be called concurrently from any
// coroutine; `start` is called once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include "connection/connection.h"
#include "workers/bytes.h"
#include "workers/pipeline_stats.h"
#include "workers/request.h"
#include "workers/worker_errors.h"

namespace tarn {

struct ConnectUdp {
  boost::asio::ip::udp::endpoint board;
  boost::asio::ip::udp::endpoint receiver;
};
struct ConnectSerial {
  std::string port;
  std::uint32_t baud_rate;
};
struct ConnectD2xx {
  std::string serial_number;
  std::uint32_t baud_rate;
};
struct ConnectD3xx {
  std::string serial_number;
};
struct GetConnection {};
struct Disconnect {};
struct SendCommand {
  Bytes bytes;
};
struct ConnectionStop {};

using ConnectionCommand = std::variant<ConnectUdp, ConnectSerial, ConnectD2xx, ConnectD3xx,
                                       GetConnection, Disconnect, SendCommand, ConnectionStop>;
// A refused command: its kind, and for a failed connect the system's or the device
// library's words, naming the address, port or device ("/dev/ttyUSB0: Permission denied");
// empty where the kind says it all.
struct ConnectionRefusal {
  ConnectionRefusal(ConnectionWorkerError k, std::string why = {})
      : kind(k), reason(std::move(why)) {}
  ConnectionWorkerError kind;
  std::string reason;
  friend bool operator==(const ConnectionRefusal& r, ConnectionWorkerError k) {
    return r.kind == k;
  }
};

// Success carries a copy of the link for GetConnection (nullopt when none is open) and
// nullopt for every other command.
using ConnectionReply = tl::expected<std::optional<Connection>, ConnectionRefusal>;
// The outcome of a command that returns nothing on success.
using ConnectionStatus = tl::expected<void, ConnectionRefusal>;

// Settings of the links the worker opens.
struct ConnectionSettings {
  int udp_receive_buffer_bytes = kDefaultUdpReceiveBufferBytes;
};

class ConnectionWorker {
 public:
  // `stats` receives the reader's counters and watches the kernel's drops on every UDP link
  // the worker makes; none: the worker keeps its own.
  explicit ConnectionWorker(BytesSender from_board_tx, ConnectionSettings settings = {},
                            std::shared_ptr<PipelineStats> stats = nullptr);

  // The controller loop; returns after Stop or when every command sender is gone.
  boost::asio::awaitable<void> start();
  // Sends Stop and waits for its reply.
  boost::asio::awaitable<Requested<void>> stop() const;
  // The generic request with this worker's failure message.
  boost::asio::awaitable<Requested<ConnectionReply>> request(ConnectionCommand command) const;

  boost::asio::awaitable<Requested<ConnectionStatus>> connect_udp(
      boost::asio::ip::udp::endpoint board, boost::asio::ip::udp::endpoint receiver) const;
  boost::asio::awaitable<Requested<ConnectionStatus>> connect_serial(std::string port,
                                                                     std::uint32_t baud_rate) const;
  boost::asio::awaitable<Requested<ConnectionStatus>> connect_d2xx(std::string serial_number,
                                                                   std::uint32_t baud_rate) const;
  boost::asio::awaitable<Requested<ConnectionStatus>> connect_d3xx(std::string serial_number) const;
  boost::asio::awaitable<Requested<ConnectionStatus>> disconnect() const;
  // Writes `bytes` to the board through the open link.
  boost::asio::awaitable<Requested<ConnectionStatus>> send_command(Bytes bytes) const;
  // A copy of the open link, nullopt when none is open (any reply other than a link counts
  // as none).
  boost::asio::awaitable<Requested<std::optional<Connection>>> connection() const;

 private:
  WorkerChannels<ConnectionCommand, ConnectionReply> channels_;
  BytesSender from_board_tx_;
  ConnectionSettings settings_;
  std::shared_ptr<PipelineStats> stats_;
};

}  // namespace tarn
