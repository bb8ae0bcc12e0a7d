#include "connection/d3xx_link.h"

#include "connection/device_lock.h"
#include "connection/ftdi/d3xx_library.h"

namespace tarn {

// What every copy of one open device shares.
struct D3xxConnection::Shared {
  DeviceLock device;
  d3xx::Handle handle = nullptr;
};

// Skeleton: the device layer is being written.
tl::expected<D3xxConnection, ConnectionError> D3xxConnection::open(std::string) {
  return tl::unexpected(ConnectionError::ConnectionFailed);
}

boost::asio::awaitable<tl::expected<D3xxConnection, ConnectionError>>
D3xxConnection::open_with_timeout(std::string serial_number, std::chrono::milliseconds) {
  co_return open(std::move(serial_number));
}

tl::expected<void, ConnectionError> D3xxConnection::set_timeouts(std::chrono::milliseconds,
                                                                 std::chrono::milliseconds) const {
  return tl::unexpected(ConnectionError::ConfigurationFailed);
}

boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> D3xxConnection::send(
    std::span<const std::uint8_t>) const {
  co_return tl::unexpected(ConnectionError::Timeout);
}

tl::expected<std::size_t, ConnectionError> D3xxConnection::recv(std::span<std::uint8_t>) const {
  return tl::unexpected(ConnectionError::Other);
}

tl::expected<D3xxConnectionInfo, ConnectionError> D3xxConnection::info() const {
  return tl::unexpected(ConnectionError::Other);
}

}  // namespace tarn
