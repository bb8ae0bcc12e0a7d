// The FTDI D3XX (FT60x) link to a board: the device serial number it was opened with and
// the open device behind a device lock shared by every copy.
//
// Opening uses the loaded library's open-by-serial-number call where it has one, then sets
// both pipe time limits to 5 ms (the reader holds the device lock for one read, so the read
// limit bounds how long a command waits; a refused limit closes the device again and is
// ConfigurationFailed); where the library has no such call, or none is loaded, opening is
// refused with the ERROR "D3XX connections are only supported on Windows". `open_with_timeout`
// retries within a time limit: attempts at 0, then 30 ms x n after the previous wait
// (0, 30, 90, 180, ... ms), failing with the first attempt's error when the limit passes.
// Pipe 0x02 carries commands to the board, 0x82 the board's data; a failed pipe transfer
// aborts the pipe before it is reported. `recv` is the reader's blocking read and runs on
// the reader's own thread.
//
// Errors: opening gives ConnectionFailed (ConfigurationFailed as above); `set_timeouts`
// gives ConfigurationFailed (a limit above 4,294,967,295 ms is refused without calling the
// library); `send` gives Timeout; `info` gives Other. Operations log in spans as the connection log
// conventions say (target tarnserve::connection). A failed operation leaves the link open and
// usable.
//
// Thread safety: copies share the device and the lock; every member may be called from any
// thread. FT_Close runs when the last copy is gone.
#pragma once

#include <chrono>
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
  // One attempt (the span `new` with the field `_serial`).
  static tl::expected<D3xxConnection, ConnectionError> open(std::string serial_number);
  // Attempts until `limit` has passed (the span `new_with_timeout`); waits without a lock
  // and without blocking a runtime thread.
  static boost::asio::awaitable<tl::expected<D3xxConnection, ConnectionError>> open_with_timeout(
      std::string serial_number, std::chrono::milliseconds limit);

  const std::string& serial_number() const { return serial_number_; }

  // Read pipe 0x82's limit, then write pipe 0x02's; stops at the first failure.
  tl::expected<void, ConnectionError> set_timeouts(std::chrono::milliseconds read,
                                                   std::chrono::milliseconds write) const;

  // Writes all of `bytes` to pipe 0x02 under the lock; the count transferred.
  boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) const;
  // The reader's blocking read from pipe 0x82 under the lock; may return 0. A failure says
  // whether the device has gone (FT_DEVICE_NOT_FOUND, FT_IO_ERROR, ...).
  tl::expected<std::size_t, ReadFailure> recv(std::span<std::uint8_t> buffer) const;
  // For the reader of a device that has gone: closes the dead handle and opens the device
  // with the same serial number again, with the pipe limits last applied; every copy then
  // uses the new handle. Logs nothing; a failure is the library's words for it.
  tl::expected<void, std::string> reopen() const;
  // For the reader while the board is quiet: the number of sends so far, and a rest that
  // ends after `limit` or as soon as a send follows the first `seen` ones.
  std::uint64_t sends() const;
  void rest(std::uint64_t seen, std::chrono::milliseconds limit) const;

  // The serial number and the description the library lists for this device; Other when
  // the list cannot be read or the device is not in it.
  tl::expected<D3xxConnectionInfo, ConnectionError> info() const;

  struct Shared;

 private:
  D3xxConnection(std::string serial_number, std::shared_ptr<Shared> shared)
      : serial_number_(std::move(serial_number)), shared_(std::move(shared)) {}
  std::string serial_number_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarn
