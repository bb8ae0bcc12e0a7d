// The FTDI D3XX (FT60x) link to a board: the device serial number it was opened with and
// the open device behind a mutex shared by every copy.
//
// This unit holds the link's shape. Opening the device and describing it belong to the
// D3XX link layer built on connection/ftdi/d3xx_library.h; until that layer exists no
// `D3xxConnection` can be made, and the connection worker answers a D3XX connect with
// ConnectionFailed.
//
// Thread safety: copies share the device and the mutex; every member may be called from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "connection/connection_error.h"
#include "connection/connection_info.h"

namespace tarn {

class D3xxConnection {
 public:
  const std::string& serial_number() const { return serial_number_; }

  // Writes to pipe 0x02 under the device's mutex.
  boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) const;
  // The serial number and the description the library reports; Other when the query fails.
  tl::expected<D3xxConnectionInfo, ConnectionError> info() const;

  struct Shared;

 private:
  D3xxConnection(std::string serial_number, std::shared_ptr<Shared> shared)
      : serial_number_(std::move(serial_number)), shared_(std::move(shared)) {}
  std::string serial_number_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarn
