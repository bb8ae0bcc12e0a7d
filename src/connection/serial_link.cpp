#include "connection/serial_link.h"

#include <atomic>
#include <mutex>

namespace tarn {

// What every copy of one open port shares. The port layer adds the open descriptor.
struct SerialConnection::Shared {
  std::mutex device;
  std::atomic<std::uint32_t> baud_rate{0};
  std::atomic<bool> rts_cts{false};
};

std::uint32_t SerialConnection::baud_rate() const { return shared_->baud_rate.load(); }
bool SerialConnection::rts_cts() const { return shared_->rts_cts.load(); }

boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> SerialConnection::send(
    std::span<const std::uint8_t>) const {
  // No port layer yet, so no open port to write to.
  co_return tl::unexpected(ConnectionError::Timeout);
}

SerialConnectionInfo SerialConnection::info() const {
  return SerialConnectionInfo{port_, baud_rate(), rts_cts()};
}

}  // namespace tarn
