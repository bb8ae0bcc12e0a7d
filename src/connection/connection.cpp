#include "connection/connection.h"

#include <fmt/format.h>

namespace tarn {

boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> Connection::send(
    std::span<const std::uint8_t> bytes) const {
  // A device that has gone takes nothing; waiting for its write time limit would only delay
  // the refusal.
  if (is_device() && !health_->is_up()) co_return tl::unexpected(ConnectionError::Disconnected);
  // Copy the link: the caller's Connection may be replaced while the send waits.
  Link link = link_;
  auto sending = std::visit([&](const auto& l) { return l.send(bytes); }, link);
  auto result = co_await std::move(sending);
  co_return result;
}

std::string_view Connection::kind_name() const {
  // Indexed by variant position, so the order must match Link: index 2 is D2xxConnection and gives
  // "d2xx".
  static constexpr std::string_view names[] = {"udp", "serial", "d2xx", "d3xx"};
  return names[link_.index()];
}

std::size_t Connection::buffer_size() const {
  // UDP datagrams are received whole; the device kinds read in chunks of 16 KiB.
  return std::holds_alternative<UdpConnection>(link_) ? kMaxDatagramBytes : 16384;
}

tl::expected<ConnectionInfo, ConnectionError> Connection::info() const {
  return std::visit(
      [](const auto& l) -> tl::expected<ConnectionInfo, ConnectionError> {
        using T = std::remove_cvref_t<decltype(l)>;
        // The serial link hands back a plain record; the other kinds return an expected, whose
        // error map leaves alone.
        if constexpr (std::is_same_v<T, SerialConnection>) {
          return ConnectionInfo(l.info());
        } else {
          return l.info().map([](auto record) { return ConnectionInfo(std::move(record)); });
        }
      },
      link_);
}

std::string Connection::debug() const {
  if (const auto* udp = as<UdpConnection>()) {
    auto described = udp->info();
    if (!described) return "Udp(disconnected)";
    return fmt::format("Udp({}:{} -> {}:{})", described->receiver_ip, described->receiver_port,
                       described->board_ip, described->board_port);
  }
  if (const auto* serial = as<SerialConnection>())
    return fmt::format("Serial({:?})", serial->port());
  if (const auto* d2xx = as<D2xxConnection>())
    return fmt::format("D2xx({:?})", d2xx->serial_number());
  return fmt::format("D3xx({:?})", as<D3xxConnection>()->serial_number());
}

}  // namespace tarn
