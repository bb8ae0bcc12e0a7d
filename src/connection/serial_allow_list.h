// Which paths a serial link may open: only serial devices, never any file a client names. A
// port is allowed when it is a character device that is a terminal and its path, as given or
// after following every link, matches one of the glob patterns: the built-in ones for the
// serial ports of a lab PC, the server's setting, and the environment variable
// TARN_SERIAL_PORTS (colon-separated), read at each check. Pseudo-terminals (/dev/pts/*) are
// allowed only when added: another user's terminal is one.
//
// Thread safety: pure functions over the file system; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tarn {

inline constexpr const char* kSerialPortsVariable = "TARN_SERIAL_PORTS";

// /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, /dev/ttyAMA*, /dev/serial/by-id/*,
// /dev/serial/by-path/*.
const std::vector<std::string>& default_serial_ports();

// The built-in patterns, then `extra`, then those of TARN_SERIAL_PORTS.
std::vector<std::string> allowed_serial_ports(const std::vector<std::string>& extra);

// Nothing when `path` may be opened as a serial port; otherwise why not, in a client's words,
// e.g. "/home/a/notes is not a serial port (not a character device)" or "/dev/pts/3 is not in
// the serial port allow-list (/dev/ttyS*, ...; add patterns with ...)".
tl::expected<void, std::string> check_serial_port(const std::string& path,
                                                  const std::vector<std::string>& extra);

}  // namespace tarn
