// The FTDI D2XX link to a board: the device serial number it was opened with, the open
// device behind a device lock shared by every copy, and the baud rate and RTS/CTS flow
// control last applied.
//
// Opening (FT_OpenEx by serial number) sets 8N1, the baud rate, read and write time limits
// of 5 ms and no flow control. Every call into the device holds the device lock for that one
// call (connection/device_lock.h: waiters are served in arrival order). `recv` is the
// reader's blocking read: it returns when the buffer is full or at the read time limit, so
// it runs on the reader's own thread, never on a runtime thread.
//
// Errors: opening gives ConnectionFailed (ConfigurationFailed when a setting is refused; the
// device is closed again); settings give ConfigurationFailed (a time limit above
// 4,294,967,295 ms is refused without calling the library); clears and `description` give
// Other; `send` gives Timeout. With no D2XX library loaded every call fails like a device
// error. Operations log in spans as the connection log conventions say (target
// tarnserve::connection). A failed operation leaves the link open and usable.
//
// Thread safety: copies share the device, the lock and the two cells; every member may be
// called from any thread. FT_Close runs when the last copy is gone.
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

class D2xxConnection {
 public:
  // Opens the device with `serial_number` at `baud_rate`. Logs "Attempting to connect D2XX
  // device" in the span `new`. On failure `why`, when given, receives the library's words
  // naming the device ("FT1234: FT_DEVICE_NOT_FOUND").
  static tl::expected<D2xxConnection, ConnectionError> open(std::string serial_number,
                                                            std::uint32_t baud_rate,
                                                            std::string* why = nullptr);

  const std::string& serial_number() const { return serial_number_; }
  std::uint32_t baud_rate() const;
  bool rts_cts() const;

  tl::expected<void, ConnectionError> set_baud_rate(std::uint32_t baud_rate) const;
  tl::expected<void, ConnectionError> set_timeouts(std::chrono::milliseconds read,
                                                   std::chrono::milliseconds write) const;
  tl::expected<void, ConnectionError> set_flow_control_rts_cts(bool enabled) const;
  tl::expected<void, ConnectionError> clear_input_buffer() const;
  tl::expected<void, ConnectionError> clear_output_buffer() const;
  // Input, then output; the first failure is returned and the output clear skipped.
  tl::expected<void, ConnectionError> clear_buffers() const;

  // One device write of all of `bytes` under the lock; the count the library reports.
  boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) const;
  // The reader's blocking read (one FT_Read under the lock); may return 0. A failure says
  // whether the device has gone (FT_DEVICE_NOT_FOUND, FT_IO_ERROR, ...).
  tl::expected<std::size_t, ReadFailure> recv(std::span<std::uint8_t> buffer) const;
  // For the reader of a device that has gone: closes the dead handle and opens the device
  // with the same serial number again, with the baud rate, time limits and flow control last
  // applied; every copy then uses the new handle. Logs nothing (the reader logs the loss and
  // the return); a failure is the library's words for it.
  tl::expected<void, std::string> reopen() const;
  // For the reader while the board is quiet: the number of sends so far, and a rest that
  // ends after `limit` or as soon as a send follows the first `seen` ones.
  std::uint64_t sends() const;
  void rest(std::uint64_t seen, std::chrono::milliseconds limit) const;

  // The serial number and the two cells; `com_port` is always absent on Linux.
  tl::expected<D2xxConnectionInfo, ConnectionError> info() const;
  // The open device's description text (FT_GetDeviceInfo under the lock), or Other.
  tl::expected<std::string, ConnectionError> description() const;

  struct Shared;

 private:
  D2xxConnection(std::string serial_number, std::shared_ptr<Shared> shared)
      : serial_number_(std::move(serial_number)), shared_(std::move(shared)) {}
  std::string serial_number_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarn
