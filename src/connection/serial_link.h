// The serial-port link to a board: the port path it was opened with, the open port behind
// a device lock shared by every copy, and the baud rate and RTS/CTS flow control last
// applied.
//
// Opening claims the port exclusively (TIOCEXCL) and sets raw mode, 8 data bits, no parity,
// 1 stop bit, no flow control and the baud rate; the descriptor is non-blocking and
// registered with the runtime. Every call into the port holds the device lock for that one
// call only, so a read never waits inside the lock.
//
// Writing: `send` writes the whole command or fails. What the port does not take at once
// is written as it drains (waiting for writability outside the lock); when the port has
// taken nothing for the write time limit, set with `set_timeout` (1 s until then; 0: one
// attempt only), the send fails with Timeout. A board never receives a silently truncated
// command, and sends that have to wait take turns, so two commands never mix on the line.
//
// Reading (the reader): `wait_readable` completes when bytes (or an error) are waiting on
// the descriptor, without polling; `read_some` then takes what is there without waiting.
//
// Errors: opening gives ConnectionFailed (or ConfigurationFailed when switching flow control
// off fails); settings give ConfigurationFailed; clears give Other; `send` gives Timeout.
// Operations log in spans as the connection log conventions say (target
// tarnserve::connection). A failed operation leaves the link open and usable.
//
// Thread safety: copies share the port, the lock, the two cells and the write time limit;
// every member may be called from any thread. The port closes with the last copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "connection/connection_error.h"
#include "connection/connection_info.h"

namespace tarn {

// How long a serial send waits for the port to take the rest of a command, until changed.
inline constexpr std::chrono::milliseconds kDefaultSerialWriteLimit{1000};

class SerialConnection {
 public:
  // Opens `port` (a path such as /dev/ttyUSB0) at `baud_rate` and registers it with
  // `executor`. Logs "Attempting to connect serial device" in the span `new`. On failure
  // `why`, when given, receives the system's words naming the port
  // ("/dev/ttyUSB0: Permission denied").
  static tl::expected<SerialConnection, ConnectionError> open(
      const boost::asio::any_io_executor& executor, std::string port, std::uint32_t baud_rate,
      std::string* why = nullptr);

  const std::string& port() const { return port_; }
  std::uint32_t baud_rate() const;
  bool rts_cts() const;

  tl::expected<void, ConnectionError> set_baud_rate(std::uint32_t baud_rate) const;
  // Sets the write time limit of `send`; always succeeds.
  tl::expected<void, ConnectionError> set_timeout(std::chrono::milliseconds timeout) const;
  tl::expected<void, ConnectionError> set_flow_control_rts_cts(bool enabled) const;
  tl::expected<void, ConnectionError> clear_input_buffer() const;
  tl::expected<void, ConnectionError> clear_output_buffer() const;
  // Input, then output; the first failure is returned and the output clear skipped.
  tl::expected<void, ConnectionError> clear_buffers() const;

  // Writes all of `bytes` (see above); returns their count, or Timeout.
  boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) const;

  // Completes when the descriptor is readable (or has an error); cancellable.
  boost::asio::awaitable<boost::system::error_code> wait_readable() const;
  // One non-blocking read under the lock: the count read (0 at end of file), or the
  // system's error (would_block when nothing is waiting).
  tl::expected<std::size_t, boost::system::error_code> read_some(
      std::span<std::uint8_t> buffer) const;

  // For the reader of a port that has gone (a USB adapter pulled out, the far end of a
  // pseudo-terminal closed): `release_port` closes the dead descriptor, giving up the
  // exclusive claim; `reopen` releases it too, then opens the same path again with the baud
  // rate and flow control last applied (the write time limit is kept). Every copy then uses
  // the new descriptor. They log nothing; a failure is the system's words, naming the port,
  // e.g. "/dev/ttyUSB0: No such file or directory".
  void release_port() const;
  tl::expected<void, std::string> reopen() const;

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
