#include "connection/d2xx_link.h"

#include <atomic>

#include "connection/device_lock.h"

namespace tarn {

// What every copy of one open device shares.
struct D2xxConnection::Shared {
  DeviceLock device;
  std::atomic<std::uint32_t> baud_rate{0};
  std::atomic<bool> rts_cts{false};
};

// Skeleton: the device layer is being written.
tl::expected<D2xxConnection, ConnectionError> D2xxConnection::open(std::string, std::uint32_t) {
  return tl::unexpected(ConnectionError::ConnectionFailed);
}

std::uint32_t D2xxConnection::baud_rate() const { return shared_->baud_rate.load(); }
bool D2xxConnection::rts_cts() const { return shared_->rts_cts.load(); }

tl::expected<void, ConnectionError> D2xxConnection::set_baud_rate(std::uint32_t) const {
  return tl::unexpected(ConnectionError::ConfigurationFailed);
}
tl::expected<void, ConnectionError> D2xxConnection::set_timeouts(std::chrono::milliseconds,
                                                                 std::chrono::milliseconds) const {
  return tl::unexpected(ConnectionError::ConfigurationFailed);
}
tl::expected<void, ConnectionError> D2xxConnection::set_flow_control_rts_cts(bool) const {
  return tl::unexpected(ConnectionError::ConfigurationFailed);
}
tl::expected<void, ConnectionError> D2xxConnection::clear_input_buffer() const {
  return tl::unexpected(ConnectionError::Other);
}
tl::expected<void, ConnectionError> D2xxConnection::clear_output_buffer() const {
  return tl::unexpected(ConnectionError::Other);
}
tl::expected<void, ConnectionError> D2xxConnection::clear_buffers() const {
  return clear_input_buffer().and_then([&] { return clear_output_buffer(); });
}

boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> D2xxConnection::send(
    std::span<const std::uint8_t>) const {
  co_return tl::unexpected(ConnectionError::Timeout);
}

tl::expected<std::size_t, ConnectionError> D2xxConnection::recv(std::span<std::uint8_t>) const {
  return tl::unexpected(ConnectionError::Other);
}

tl::expected<D2xxConnectionInfo, ConnectionError> D2xxConnection::info() const {
  return D2xxConnectionInfo{serial_number_, std::nullopt, baud_rate(), rts_cts()};
}

tl::expected<std::string, ConnectionError> D2xxConnection::description() const {
  return tl::unexpected(ConnectionError::Other);
}

}  // namespace tarn
