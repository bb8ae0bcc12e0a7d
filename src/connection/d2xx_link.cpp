#include "connection/d2xx_link.h"

#include <atomic>
#include <mutex>

namespace tarn {

// What every copy of one open device shares. The D2XX layer adds the device handle.
struct D2xxConnection::Shared {
  std::mutex device;
  std::atomic<std::uint32_t> baud_rate{0};
  std::atomic<bool> rts_cts{false};
};

std::uint32_t D2xxConnection::baud_rate() const { return shared_->baud_rate.load(); }
bool D2xxConnection::rts_cts() const { return shared_->rts_cts.load(); }

boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> D2xxConnection::send(
    std::span<const std::uint8_t>) const {
  // No D2XX layer yet, so no open device to write to.
  co_return tl::unexpected(ConnectionError::Timeout);
}

tl::expected<D2xxConnectionInfo, ConnectionError> D2xxConnection::info() const {
  return D2xxConnectionInfo{serial_number_, std::nullopt, baud_rate(), rts_cts()};
}

}  // namespace tarn
