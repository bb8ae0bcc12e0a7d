// The ways a board link operation can fail. Every link operation reports exactly one of
// these kinds; `message` gives its fixed text, which is also what log records show.
// Thread safety: pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarn {

enum class ConnectionError : std::uint8_t {
  ConnectionFailed,
  Disconnected,
  ConfigurationFailed,
  Timeout,
  ListingFailed,
  Other,
};

std::string_view message(ConnectionError kind);

// A failed read of a device link, for its reader: whether the device has gone away (it
// vanished from the bus, its handle or descriptor is dead), and the system's or the library's
// words for it, naming the device, e.g. "FT1234: FT_DEVICE_NOT_FOUND".
struct ReadFailure {
  bool gone = false;
  std::string reason;
};

}  // namespace tarn

template <>
struct fmt::formatter<tarn::ConnectionError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(tarn::ConnectionError kind, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(tarn::message(kind), ctx);
  }
};
