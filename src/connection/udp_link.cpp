/*
 * Opens a UDP socket in two steps, then sends single datagrams and receives batches of them
 * through shared handles. bind creates the State that owns the socket, connect adds the peer and
 * the optional drop watch, and the resulting UdpConnection keeps that State alive. Reading pairs
 * wait_readable with receive_batch, which fills a caller's DatagramBatch without waiting; sending
 * tries the system call first and suspends only when the socket would block. Data moves through
 * direct system calls on the descriptor, while asio supplies the waits.
 */
#include "connection/udp_link.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "runtime/close_on_exec.h"

namespace tarn {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "tarnserve::connection";

// Reads errno, so it must run before any other call that could change it.
error_code last_error() { return error_code(errno, boost::system::system_category()); }

// Asks for `bytes` of receive buffer: the forced variant ignores the system's ceiling but
// needs privileges; the plain one is capped by net.core.rmem_max.
void ask_for_receive_buffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

// Returns -1 when the size cannot be read. Linux reports twice what was set, so a granted request
// for 33554432 bytes shows as 67108864.
int read_receive_buffer(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return -1;
  return size;
}

}  // namespace

struct UdpBoundSocket::State {
  explicit State(const asio::any_io_executor& executor) : socket(executor) {}
  udp::socket socket;
  // Declared after the socket: destroyed before it closes.
  std::optional<KernelDrops::Watch> watch;
};

struct DatagramBatch::Headers {
  std::vector<mmsghdr> messages;
  std::vector<iovec> vectors;
};

DatagramBatch::DatagramBatch(std::size_t capacity, std::size_t datagram_bytes)
    : capacity_(capacity == 0 ? 1 : capacity),
      datagram_bytes_(datagram_bytes),
      storage_(capacity_ * datagram_bytes_, 0),
      headers_(std::make_unique<Headers>()) {
  headers_->messages.resize(capacity_);
  headers_->vectors.resize(capacity_);
  for (std::size_t i = 0; i < capacity_; ++i) {
    // Slot i starts at i * datagram_bytes_: with the default 65535, slot 2 begins at byte 131070.
    // These pointers stay good because storage_ is never resized and the batch cannot be copied.
    headers_->vectors[i] = iovec{storage_.data() + i * datagram_bytes_, datagram_bytes_};
  }
}

DatagramBatch::~DatagramBatch() = default;

std::span<const std::uint8_t> DatagramBatch::operator[](std::size_t i) const {
  // There is no bounds check, so i must be below size(). The view points into storage_, and the
  // next receive into this batch overwrites it.
  return {storage_.data() + i * datagram_bytes_, headers_->messages[i].msg_len};
}

tl::expected<UdpBoundSocket, error_code> UdpBoundSocket::bind(const asio::any_io_executor& executor,
                                                              const Endpoint& receiver,
                                                              int receive_buffer_bytes) {
  auto state = std::make_shared<State>(executor);
  auto* socket = &state->socket;
  error_code ec;
  // From here on an early return drops the only reference to the state, which closes the socket.
  socket->open(receiver.protocol(), ec);
  if (ec) return tl::unexpected(ec);
  set_close_on_exec(socket->native_handle());
  socket->non_blocking(true, ec);
  if (ec) return tl::unexpected(ec);
  const int fd = socket->native_handle();
  ask_for_receive_buffer(fd, receive_buffer_bytes);
  socket->bind(receiver, ec);
  if (ec) return tl::unexpected(ec);
  TARN_INFO(kTarget, nullptr,
            fmt::format("UDP receive buffer: asked for {} bytes, the system reports {} bytes",
                        receive_buffer_bytes, read_receive_buffer(fd)));
  return UdpBoundSocket(std::move(state));
}

tl::expected<UdpConnection, error_code> UdpBoundSocket::connect(
    const Endpoint& board, std::shared_ptr<KernelDrops> drops) && {
  error_code ec;
  state_->socket.connect(board, ec);
  // The caller's object still holds the state, so the socket is closed here rather than whenever
  // that object goes away.
  if (ec) {
    error_code ignored;
    state_->socket.close(ignored);
    return tl::unexpected(ec);
  }
  if (drops) {
    state_->watch.emplace(KernelDrops::watch(std::move(drops), state_->socket.native_handle()));
  }
  // The link shares the whole state, so the watch lives exactly as long as the socket.
  auto* socket = &state_->socket;
  // The aliasing constructor hands out the socket's address but shares ownership of State. The
  // address is taken beforehand because state_ is empty after the move.
  return UdpConnection(std::shared_ptr<udp::socket>(std::move(state_), socket));
}

asio::awaitable<tl::expected<std::size_t, ConnectionError>> UdpConnection::send(
    std::span<const std::uint8_t> bytes) const {
  auto socket = socket_;  // keeps the socket alive across the wait
  const int fd = socket->native_handle();
  // Allows one retry per send; a second refusal goes to the failure branch below.
  bool refusal_taken = false;
  for (;;) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) co_return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    // A refusal the board's host sent for an earlier datagram (the board was not up) is
    // reported once, by whichever call comes next; it says nothing about this datagram.
    if (errno == ECONNREFUSED && !refusal_taken) {
      refusal_taken = true;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const error_code failure = last_error();
      TARN_DEBUG(kTarget, nullptr, fmt::format("UDP send failed: {}", failure.message()));
      co_return tl::unexpected(ConnectionError::Other);
    }
    // A failed or cancelled wait lands in ec instead of throwing. After a good wait the loop sends
    // again, and may wait again if the buffer has refilled.
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await socket->async_wait(udp::socket::wait_write, token);
    if (ec) co_return tl::unexpected(ConnectionError::Other);
  }
}

asio::awaitable<error_code> UdpConnection::wait_readable() const {
  auto socket = socket_;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await socket->async_wait(udp::socket::wait_read, token);
  co_return ec;
}

tl::expected<std::size_t, error_code> UdpConnection::receive_batch(DatagramBatch& batch) const {
  auto& messages = batch.headers_->messages;
  for (std::size_t i = 0; i < batch.capacity_; ++i) {
    // Reset for every receive because recvmmsg writes its results into the headers; the iovecs are
    // left unchanged and reused.
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_iov = &batch.headers_->vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  // Cleared first so that an empty or failed receive leaves size() at 0, not at the previous
  // count.
  batch.count_ = 0;
  for (;;) {
    const int received = ::recvmmsg(socket_->native_handle(), messages.data(),
                                    static_cast<unsigned>(batch.capacity_), MSG_DONTWAIT, nullptr);
    if (received >= 0) {
      batch.count_ = static_cast<std::size_t>(received);
      return batch.count_;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return tl::unexpected(last_error());
  }
}

tl::expected<UdpConnectionInfo, ConnectionError> UdpConnection::info() const {
  error_code ec;
  const auto local = socket_->local_endpoint(ec);
  if (ec) return tl::unexpected(ConnectionError::Disconnected);
  const auto peer = socket_->remote_endpoint(ec);
  if (ec) return tl::unexpected(ConnectionError::Disconnected);
  return UdpConnectionInfo{peer.address().to_string(), peer.port(), local.address().to_string(),
                           local.port()};
}

int UdpConnection::receive_buffer_bytes() const {
  return read_receive_buffer(socket_->native_handle());
}

}  // namespace tarn
