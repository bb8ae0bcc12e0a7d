// The UDP link to a board: one socket bound to the receiver address (where the board sends
// its data) and connected to the board address (where it takes commands).
//
// Opening is two steps because the connection worker replaces its current link between
// them: `UdpBoundSocket::bind`, then `UdpBoundSocket::connect`, which yields the link.
// A `UdpConnection` is a shared handle: copies act on one socket, which closes when the
// last copy is gone.
//
// The socket asks the system for a large receive buffer (SO_RCVBUFFORCE where the process
// may, else SO_RCVBUF; the size it got is logged): with the default buffer a receiver loses
// datagrams at the rates boards stream at. Datagrams are received whole (up to 65,535
// bytes) and in batches (recvmmsg), never cut. A link made with a `KernelDrops` keeps its
// socket watched there until just before the socket closes, so the datagrams the kernel drops
// on it can be read from any thread without holding the link.
//
// Thread safety: every member may be called from any thread, concurrently with the others
// on any copy. The socket has no lock; the system keeps each datagram whole. Sending and
// waiting never block a runtime thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "connection/connection_error.h"
#include "connection/connection_info.h"
#include "connection/kernel_drops.h"

namespace tarn {

// The receive buffer a UDP link asks for unless told otherwise.
inline constexpr int kDefaultUdpReceiveBufferBytes = 32 * 1024 * 1024;
// The largest datagram a UDP socket can deliver.
inline constexpr std::size_t kMaxDatagramBytes = 65535;

class UdpConnection;

// Room for up to `capacity` whole datagrams, filled by one `receive_batch`. Reused from
// receive to receive; allocated (zero-filled) once.
class DatagramBatch {
 public:
  explicit DatagramBatch(std::size_t capacity, std::size_t datagram_bytes = kMaxDatagramBytes);
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  std::size_t capacity() const { return capacity_; }
  // Datagrams held since the last receive.
  std::size_t size() const { return count_; }
  std::span<const std::uint8_t> operator[](std::size_t i) const;

 private:
  friend class UdpConnection;
  struct Headers;
  std::size_t capacity_;
  std::size_t datagram_bytes_;
  std::size_t count_ = 0;
  std::vector<std::uint8_t> storage_;
  std::unique_ptr<Headers> headers_;
};

class UdpConnection {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  // Sends `bytes` as one datagram to the board, waiting while the socket would block.
  // Returns the byte count the system accepted; a buffer too large for one datagram fails.
  // A refusal still pending from an earlier datagram is taken and the send tried once more.
  // `bytes` must stay valid until the send completes.
  boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) const;

  // Completes when a datagram (or a pending socket error) can be read; cancellable.
  boost::asio::awaitable<boost::system::error_code> wait_readable() const;

  // Receives the datagrams queued now, without waiting, into `batch`. Returns how many
  // (0 when none is waiting) or the system's error (such as a refusal the board's host
  // reported for an earlier send).
  tl::expected<std::size_t, boost::system::error_code> receive_batch(DatagramBatch& batch) const;

  // The board (peer) and receiver (local) addresses; Disconnected when the socket can no
  // longer report them.
  tl::expected<UdpConnectionInfo, ConnectionError> info() const;

  // The receive buffer size the system reports for the socket.
  int receive_buffer_bytes() const;

 private:
  friend class UdpBoundSocket;
  explicit UdpConnection(std::shared_ptr<boost::asio::ip::udp::socket> socket)
      : socket_(std::move(socket)) {}
  std::shared_ptr<boost::asio::ip::udp::socket> socket_;
};

// A socket bound to the receiver address, not yet connected to a board.
class UdpBoundSocket {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  // A non-blocking socket of the receiver's address family bound to `receiver`, with the
  // receive buffer asked for. Error: the system's (address in use, not available, ...).
  static tl::expected<UdpBoundSocket, boost::system::error_code> bind(
      const boost::asio::any_io_executor& executor, const Endpoint& receiver,
      int receive_buffer_bytes = kDefaultUdpReceiveBufferBytes);

  // Fixes the board as the socket's peer (nothing is sent) and makes it the link, watched by
  // `drops` when given. On failure the socket is closed and the system's error returned.
  tl::expected<UdpConnection, boost::system::error_code> connect(
      const Endpoint& board, std::shared_ptr<KernelDrops> drops = nullptr) &&;

 private:
  // The socket and what watches it; the watch ends first, while the socket is still open.
  struct State;
  explicit UdpBoundSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarn
