// The FTDI D2XX link to a board: the device serial number it was opened with, the open
// device behind a mutex shared by every copy, and the baud rate and RTS/CTS flow control
// last applied.
//
// This unit holds the link's shape and its description. Opening the device and the device
// calls belong to the D2XX library layer; until that layer exists no `D2xxConnection` can
// be made, and the connection worker answers a D2XX connect with ConnectionFailed.
//
// Thread safety: copies share the device, the mutex and the two cells; every member may be
// called from any thread.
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

class D2xxConnection {
 public:
  const std::string& serial_number() const { return serial_number_; }
  std::uint32_t baud_rate() const;
  bool rts_cts() const;

  // One device write call under the device's mutex.
  boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) const;
  // The serial number and the two cells; `com_port` is always absent on Linux.
  tl::expected<D2xxConnectionInfo, ConnectionError> info() const;

  struct Shared;

 private:
  D2xxConnection(std::string serial_number, std::shared_ptr<Shared> shared)
      : serial_number_(std::move(serial_number)), shared_(std::move(shared)) {}
  std::string serial_number_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarn
