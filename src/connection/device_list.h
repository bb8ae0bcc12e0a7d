// The devices attached to the machine that a board link can be opened on: serial ports,
// FTDI D2XX devices and FTDI D3XX devices, in that order.
//
// `list_devices` collects the three partial listings; one that fails is logged (ERROR
// "failed to list devices" inside its span) and contributes nothing, and only when all
// three fail does the whole listing fail. A device held open (also by this server) is left
// out of the vendor lists; the list endpoint adds the server's own device itself.
//
// The server writes an entry as JSON (server/endpoints/connection_replies.h).
// Thread safety: the listings take no locks and may run on any thread; they block for the
// duration of the system and library calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "connection/connection_error.h"
#include "connection/d2xx_link.h"

namespace tarn {

struct SerialDeviceEntry {
  std::string port;  // the device path, as a serial link opens it
};

struct D2xxDeviceEntry {
  std::string serial_number;
  std::optional<std::uint32_t> com_port;  // never assigned on Linux
  std::uint64_t index = 0;                // position in the library's device list
  std::string description;
};

struct D3xxDeviceEntry {
  std::string serial_number;
  std::string description;
};

using DeviceListEntry = std::variant<SerialDeviceEntry, D2xxDeviceEntry, D3xxDeviceEntry>;

// Serial ports of the tty class that belong to a hardware device and have a node under
// /dev, in name order. `sys_class_tty` and `dev` are parameters for tests.
tl::expected<std::vector<DeviceListEntry>, ConnectionError> list_serial_devices(
    const std::string& sys_class_tty = "/sys/class/tty", const std::string& dev = "/dev");
// The D2XX library's devices; ListingFailed while no D2XX library is available.
tl::expected<std::vector<DeviceListEntry>, ConnectionError> list_d2xx_devices();
// The D3XX library's devices with readable, non-empty texts; ListingFailed when the library
// is not loaded or its list cannot be read.
tl::expected<std::vector<DeviceListEntry>, ConnectionError> list_d3xx_devices();

// The entry of the device an open D2XX link holds (left out of the library's list while
// open): its serial number, index 0 and the description asked of the device; Other when
// the device cannot be asked.
tl::expected<D2xxDeviceEntry, ConnectionError> device_entry_of(const D2xxConnection& link);

// Serial, then D2XX, then D3XX entries; ListingFailed only when all three listings fail.
tl::expected<std::vector<DeviceListEntry>, ConnectionError> list_devices();

}  // namespace tarn
