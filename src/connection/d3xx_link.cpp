#include "connection/d3xx_link.h"

#include <mutex>

namespace tarn {

// What every copy of one open device shares. The D3XX link layer adds the device handle.
struct D3xxConnection::Shared {
  std::mutex device;
};

boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> D3xxConnection::send(
    std::span<const std::uint8_t>) const {
  // No D3XX link layer yet, so no open device to write to.
  co_return tl::unexpected(ConnectionError::Timeout);
}

tl::expected<D3xxConnectionInfo, ConnectionError> D3xxConnection::info() const {
  return tl::unexpected(ConnectionError::Other);
}

}  // namespace tarn
