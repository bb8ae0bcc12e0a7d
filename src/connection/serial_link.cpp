#include "connection/serial_link.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/device_lock.h"
#include "connection/serial_port.h"
#include "logging/log.h"

namespace tarn {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "tarnserve::connection";

// Capacity 1: holding the one slot is holding the turn to write. Two sends that both have to
// wait for the port would otherwise interleave the pieces of their commands on the line.
using SendTurn = asio::experimental::concurrent_channel<void(error_code)>;

template <class T = void>
tl::expected<T, ConnectionError> failed(const log::Span& span, ConnectionError kind) {
  TARN_ERROR(kTarget, &span, "", log::field("error", message(kind)));
  return tl::unexpected(kind);
}

}  // namespace

// What every copy of one open port shares. The descriptor changes only when the reader
// lets go of a port that has gone and opens it again, under the device lock.
struct SerialConnection::Shared {
  Shared(const asio::any_io_executor& executor, std::uint32_t baud)
      : descriptor(executor), send_turn(executor, 1), baud_rate(baud) {}
  ~Shared() {
    if (descriptor.is_open()) serial_port::close(descriptor.release());
  }
  int fd() { return descriptor.native_handle(); }

  DeviceLock device;
  asio::posix::stream_descriptor descriptor;
  SendTurn send_turn;
  std::atomic<std::uint32_t> baud_rate;
  std::atomic<bool> rts_cts{false};
  std::atomic<std::int64_t> write_limit_ms{kDefaultSerialWriteLimit.count()};
};

namespace {

tl::expected<void, ConnectionError> apply_flow_control(SerialConnection::Shared& shared,
                                                       bool enabled, const log::Span* parent) {
  log::Span span(log::Level::Info, kTarget, "set_flow_control_rts_cts",
                 {log::field("enabled", enabled)}, parent);
  TARN_DEBUG(kTarget, &span, fmt::format("Setting flow control (RTS/CTS) to {}", enabled));
  std::lock_guard lock(shared.device);
  if (!serial_port::set_rts_cts(shared.fd(), enabled)) {
    return failed(span, ConnectionError::ConfigurationFailed);
  }
  shared.rts_cts.store(enabled);
  return {};
}

tl::expected<void, ConnectionError> clear(SerialConnection::Shared& shared,
                                          serial_port::Queue queue) {
  log::Span span(log::Level::Info, kTarget,
                 queue == serial_port::Queue::Input ? "clear_input_buffer" : "clear_output_buffer");
  std::lock_guard lock(shared.device);
  if (!serial_port::flush(shared.fd(), queue)) return failed(span, ConnectionError::Other);
  return {};
}

bool hung_up(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR)) != 0;
}

// Releases the send turn when the send that holds it ends, however it ends.
struct TurnHeld {
  SendTurn& turn;
  ~TurnHeld() {
    turn.try_receive([](error_code) {});
  }
};

}  // namespace

tl::expected<SerialConnection, ConnectionError> SerialConnection::open(
    const asio::any_io_executor& executor, std::string port, std::uint32_t baud_rate,
    std::string* why) {
  log::Span span(log::Level::Info, kTarget, "new",
                 {log::field("port", port), log::field("baud_rate", baud_rate)});
  TARN_INFO(kTarget, &span, "Attempting to connect serial device");
  auto tell = [&](std::string_view words) {
    if (why != nullptr) *why = fmt::format("{}: {}", port, words);
  };
  auto fd = serial_port::open(port, baud_rate);
  if (!fd) {
    tell(std::strerror(fd.error()));
    return failed<SerialConnection>(span, ConnectionError::ConnectionFailed);
  }
  auto shared = std::make_shared<Shared>(executor, baud_rate);
  error_code ec;
  shared->descriptor.assign(*fd, ec);
  if (ec) {
    serial_port::close(*fd);
    tell(ec.message());
    return failed<SerialConnection>(span, ConnectionError::ConnectionFailed);
  }
  // On failure the shared state goes with this scope and closes the port again.
  if (auto off = apply_flow_control(*shared, false, &span); !off) {
    tell("flow control could not be switched off");
    return failed<SerialConnection>(span, off.error());
  }
  return SerialConnection(std::move(port), std::move(shared));
}

std::uint32_t SerialConnection::baud_rate() const { return shared_->baud_rate.load(); }
bool SerialConnection::rts_cts() const { return shared_->rts_cts.load(); }

tl::expected<void, ConnectionError> SerialConnection::set_baud_rate(std::uint32_t baud_rate) const {
  log::Span span(log::Level::Info, kTarget, "set_baud_rate", {log::field("baud_rate", baud_rate)});
  TARN_INFO(kTarget, &span, "Setting baud rate");
  std::lock_guard lock(shared_->device);
  if (!serial_port::set_speed(shared_->fd(), baud_rate)) {
    return failed(span, ConnectionError::ConfigurationFailed);
  }
  shared_->baud_rate.store(baud_rate);
  return {};
}

tl::expected<void, ConnectionError> SerialConnection::set_timeout(
    std::chrono::milliseconds timeout) const {
  log::Span span(log::Level::Info, kTarget, "set_timeout",
                 {log::field("timeout", fmt::format("{}ms", timeout.count()))});
  // Taken only to order the change after the port calls already asked for.
  std::lock_guard lock(shared_->device);
  shared_->write_limit_ms.store(std::max<std::int64_t>(timeout.count(), 0));
  return {};
}

tl::expected<void, ConnectionError> SerialConnection::set_flow_control_rts_cts(bool enabled) const {
  return apply_flow_control(*shared_, enabled, nullptr);
}

tl::expected<void, ConnectionError> SerialConnection::clear_input_buffer() const {
  return clear(*shared_, serial_port::Queue::Input);
}
tl::expected<void, ConnectionError> SerialConnection::clear_output_buffer() const {
  return clear(*shared_, serial_port::Queue::Output);
}
tl::expected<void, ConnectionError> SerialConnection::clear_buffers() const {
  return clear_input_buffer().and_then([&] { return clear_output_buffer(); });
}

asio::awaitable<tl::expected<std::size_t, ConnectionError>> SerialConnection::send(
    std::span<const std::uint8_t> bytes) const {
  // The copy keeps the port open across the waits, whatever the caller does with its own.
  const std::shared_ptr<Shared> shared = shared_;
  if (!shared->send_turn.try_send(error_code())) {
    // Another send is waiting for the port; it ends within its own time limit.
    auto [turn_ec] =
        co_await shared->send_turn.async_send(error_code(), asio::as_tuple(asio::use_awaitable));
    if (turn_ec) co_return tl::unexpected(ConnectionError::Timeout);  // cancelled
  }
  TurnHeld held{shared->send_turn};

  // The limit bounds a stall, not the whole send: a long command to a slow port is fine as
  // long as the port keeps taking bytes.
  const std::chrono::milliseconds limit(shared->write_limit_ms.load());
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  std::size_t written = 0;
  for (;;) {
    ssize_t n = 0;
    int error = 0;
    {
      std::lock_guard lock(shared->device);
      do {
        n = ::write(shared->fd(), bytes.data() + written, bytes.size() - written);
      } while (n < 0 && errno == EINTR);
      if (n < 0) error = errno;
    }
    if (n > 0) written += static_cast<std::size_t>(n);
    if (written == bytes.size()) co_return written;
    if (n > 0) {
      deadline = std::chrono::steady_clock::now() + limit;
      timer.expires_at(deadline);
    }
    if (n < 0 && error != EAGAIN && error != EWOULDBLOCK)
      co_return tl::unexpected(ConnectionError::Timeout);
    if (std::chrono::steady_clock::now() >= deadline)
      co_return tl::unexpected(ConnectionError::Timeout);

    // Wait, outside the lock, until the port takes more or the limit has passed.
    auto waited =
        co_await asio::experimental::make_parallel_group(
            shared->descriptor.async_wait(asio::posix::descriptor_base::wait_write, asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const auto& [order, write_ec, timer_ec] = waited;
    if (write_ec == asio::error::operation_aborted && timer_ec == asio::error::operation_aborted) {
      co_return tl::unexpected(ConnectionError::Timeout);  // the send itself was cancelled
    }
    (void)order;
  }
}

asio::awaitable<error_code> SerialConnection::wait_readable() const {
  const std::shared_ptr<Shared> shared = shared_;
  error_code ec;
  co_await shared->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

tl::expected<std::size_t, error_code> SerialConnection::read_some(
    std::span<std::uint8_t> buffer) const {
  ssize_t n = 0;
  {
    std::lock_guard lock(shared_->device);
    do {
      n = ::read(shared_->fd(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return tl::unexpected(error_code(errno, boost::system::system_category()));
  }
  if (n == 0 && !hung_up(shared_->fd())) {
    // With VMIN and VTIME 0 a terminal reads 0 bytes when nothing is waiting, where other
    // descriptors say "would block"; only a hung-up port is at its end.
    return tl::unexpected(error_code(asio::error::would_block));
  }
  return static_cast<std::size_t>(n);
}

void SerialConnection::release_port() const {
  std::lock_guard lock(shared_->device);
  // Pending waits on the dead descriptor end with operation_aborted.
  if (shared_->descriptor.is_open()) serial_port::close(shared_->descriptor.release());
}

tl::expected<void, std::string> SerialConnection::reopen() const {
  Shared& s = *shared_;
  release_port();
  auto fd = serial_port::open(port_, s.baud_rate.load());
  if (!fd) return tl::unexpected(fmt::format("{}: {}", port_, std::strerror(fd.error())));
  if (auto flow = serial_port::set_rts_cts(*fd, s.rts_cts.load()); !flow) {
    serial_port::close(*fd);
    return tl::unexpected(fmt::format("{}: {}", port_, std::strerror(flow.error())));
  }
  std::lock_guard lock(s.device);
  error_code ec;
  s.descriptor.assign(*fd, ec);
  if (ec) {
    serial_port::close(*fd);
    return tl::unexpected(fmt::format("{}: {}", port_, ec.message()));
  }
  return {};
}

SerialConnectionInfo SerialConnection::info() const {
  return SerialConnectionInfo{port_, baud_rate(), rts_cts()};
}

}  // namespace tarn
