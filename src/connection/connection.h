// The open board link handed between the connection worker, its reader, the answer worker
// and the HTTP handlers: one of four link kinds (UDP, serial, D2XX, D3XX).
//
// A `Connection` exists only while its link is open. Copies share the socket or device
// (and, for the device kinds, its mutex and settings) and its health (link_health.h); the
// link closes when the last copy is discarded, so there is no close operation. Every
// operation reports failure as one `ConnectionError` and leaves the link usable. A device
// link whose reader found the device gone refuses sends at once with Disconnected until the
// reader has opened it again.
//
// Thread safety: every member may be called from any thread on any copy; the device kinds
// serialise their device calls with the link's own mutex, the UDP socket needs none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "connection/connection_error.h"
#include "connection/connection_info.h"
#include "connection/d2xx_link.h"
#include "connection/d3xx_link.h"
#include "connection/link_health.h"
#include "connection/serial_link.h"
#include "connection/udp_link.h"

namespace tarn {

class Connection {
 public:
  using Link = std::variant<UdpConnection, SerialConnection, D2xxConnection, D3xxConnection>;

  explicit Connection(Link link)
      : link_(std::move(link)), health_(std::make_shared<LinkHealth>()) {}

  const Link& link() const { return link_; }
  // The link object when this is a link of kind T, else nullptr.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&link_);
  }

  // Shared by every copy; its reader is the one that changes it.
  const std::shared_ptr<LinkHealth>& health() const { return health_; }
  // The device kinds, whose loss makes them refuse sends (UDP keeps sending).
  bool is_device() const { return !std::holds_alternative<UdpConnection>(link_); }

  // Transmits `bytes` once through the link (UDP: one datagram; serial: one non-blocking
  // write attempt; D2XX: one device write; D3XX: one pipe write). Returns the count the
  // transport accepted; it is not compared with the length given. `bytes` must stay valid
  // until the send completes.
  boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) const;

  // "udp", "serial", "d2xx" or "d3xx".
  std::string_view kind_name() const;
  // Bytes of one chunk the reader receives from this kind (UDP: one datagram).
  std::size_t buffer_size() const;
  // The link's description (UDP: Disconnected when the socket lost its addresses;
  // D3XX: Other when the device cannot be queried).
  tl::expected<ConnectionInfo, ConnectionError> info() const;

  // Diagnostic rendering for log fields, e.g. Udp(127.0.0.1:4660 -> 127.0.0.1:4661).
  std::string debug() const;

 private:
  Link link_;
  std::shared_ptr<LinkHealth> health_;
};

}  // namespace tarn
