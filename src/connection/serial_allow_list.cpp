/*
 * Decides whether a path may be opened as a serial port. The glob patterns are gathered afresh for
 * each check and tried against the path as given and its resolved target; a match must then prove
 * to be a character device and a terminal. A path that matches but cannot be examined is let
 * through, so that the real open reports the system's error.
 */
#include "connection/serial_allow_list.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarn {

namespace {

bool matches(const std::vector<std::string>& patterns, const std::string& path) {
  for (const auto& pattern : patterns) {
    // FNM_PATHNAME keeps a wildcard from matching a slash: /dev/ttyS* takes /dev/ttyS0 but not
    // /dev/ttyS0/x.
    if (::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

// Empty pieces are dropped, so ":a::b:" gives "a" and "b", and an empty text gives no patterns.
std::vector<std::string> split_colons(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto colon = text.find(':');
    auto piece = text.substr(0, colon);
    if (!piece.empty()) out.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return out;
}

// Whether the character device at `path` is a terminal, asked without making it the
// controlling terminal and without changing any of its settings.
bool is_terminal(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a modem's carrier signal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;  // cannot tell; opening it for real reports why
  const bool tty = ::isatty(fd) == 1;
  ::close(fd);
  return tty;
}

}  // namespace

const std::vector<std::string>& default_serial_ports() {
  static const std::vector<std::string> patterns{"/dev/ttyS*",          "/dev/ttyUSB*",
                                                 "/dev/ttyACM*",        "/dev/ttyAMA*",
                                                 "/dev/serial/by-id/*", "/dev/serial/by-path/*"};
  return patterns;
}

std::vector<std::string> allowed_serial_ports(const std::vector<std::string>& extra) {
  std::vector<std::string> all = default_serial_ports();
  all.insert(all.end(), extra.begin(), extra.end());
  if (const char* variable = std::getenv(kSerialPortsVariable)) {
    for (auto& pattern : split_colons(variable)) all.push_back(std::move(pattern));
  }
  return all;
}

tl::expected<void, std::string> check_serial_port(const std::string& path,
                                                  const std::vector<std::string>& extra) {
  const auto patterns = allowed_serial_ports(extra);
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(path, ec);
  // When the path cannot be resolved, for instance because it does not exist, it stands in for its
  // own target.
  const std::string target = ec ? path : resolved.string();
  if (!matches(patterns, path) && !matches(patterns, target)) {
    return tl::unexpected(fmt::format(
        "{} is not in the serial port allow-list ({}); add glob patterns with the Server "
        "keyword serial_ports, the option --serial-ports or {}",
        path, fmt::join(patterns, ", "), kSerialPortsVariable));
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return {};  // missing: opening it reports why
  // This comes before the terminal test because that test opens the path; regular files and FIFOs
  // are refused unopened.
  if (!S_ISCHR(st.st_mode)) {
    return tl::unexpected(fmt::format("{} is not a serial port (not a character device)", path));
  }
  if (!is_terminal(target)) {
    return tl::unexpected(fmt::format("{} is not a serial port (not a terminal)", path));
  }
  return {};
}

}  // namespace tarn
