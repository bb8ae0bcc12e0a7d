#include "connection/serial_link.h"

#include <atomic>

#include "connection/device_lock.h"

namespace tarn {

// What every copy of one open port shares.
struct SerialConnection::Shared {
  DeviceLock device;
  std::atomic<std::uint32_t> baud_rate{0};
  std::atomic<bool> rts_cts{false};
};

// Skeleton: the port layer is being written.
tl::expected<SerialConnection, ConnectionError> SerialConnection::open(
    const boost::asio::any_io_executor&, std::string, std::uint32_t) {
  return tl::unexpected(ConnectionError::ConnectionFailed);
}

std::uint32_t SerialConnection::baud_rate() const { return shared_->baud_rate.load(); }
bool SerialConnection::rts_cts() const { return shared_->rts_cts.load(); }

tl::expected<void, ConnectionError> SerialConnection::set_baud_rate(std::uint32_t) const {
  return tl::unexpected(ConnectionError::ConfigurationFailed);
}
tl::expected<void, ConnectionError> SerialConnection::set_timeout(std::chrono::milliseconds) const {
  return {};
}
tl::expected<void, ConnectionError> SerialConnection::set_flow_control_rts_cts(bool) const {
  return tl::unexpected(ConnectionError::ConfigurationFailed);
}
tl::expected<void, ConnectionError> SerialConnection::clear_input_buffer() const {
  return tl::unexpected(ConnectionError::Other);
}
tl::expected<void, ConnectionError> SerialConnection::clear_output_buffer() const {
  return tl::unexpected(ConnectionError::Other);
}
tl::expected<void, ConnectionError> SerialConnection::clear_buffers() const {
  return clear_input_buffer().and_then([&] { return clear_output_buffer(); });
}

boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> SerialConnection::send(
    std::span<const std::uint8_t>) const {
  co_return tl::unexpected(ConnectionError::Timeout);
}

boost::asio::awaitable<boost::system::error_code> SerialConnection::wait_readable() const {
  co_return boost::system::error_code();
}

tl::expected<std::size_t, boost::system::error_code> SerialConnection::read_some(
    std::span<std::uint8_t>) const {
  return 0;
}

SerialConnectionInfo SerialConnection::info() const {
  return SerialConnectionInfo{port_, baud_rate(), rts_cts()};
}

}  // namespace tarn
