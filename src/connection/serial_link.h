// The serial-port link to a board: the port path it was opened with, the open port behind
// a mutex shared by every copy, and the baud rate and RTS/CTS flow control last applied.
//
// This unit holds the link's shape and what can be answered without the port (its
// description). Opening the port and the port calls belong to the serial port layer; until
// that layer exists no `SerialConnection` can be made, and the connection worker answers
// a serial connect with ConnectionFailed.
//
// Thread safety: copies share the port, the mutex and the two cells; every member may be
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

class SerialConnection {
 public:
  const std::string& port() const { return port_; }
  std::uint32_t baud_rate() const;
  bool rts_cts() const;

  // One non-blocking write attempt under the port's mutex.
  boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) const;
  // Built from the path and the two cells; touches no port and never fails.
  SerialConnectionInfo info() const;

  struct Shared;

 private:
  SerialConnection(std::string port, std::shared_ptr<Shared> shared)
      : port_(std::move(port)), shared_(std::move(shared)) {}
  std::string port_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarn
