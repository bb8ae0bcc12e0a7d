// The description of an open board link, one record per link kind. The server writes it as
// JSON (server/endpoints/connection_replies.h); nothing reads it back.
// Thread safety: values and pure functions only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tarn {

struct UdpConnectionInfo {
  std::string board_ip;
  std::uint16_t board_port = 0;
  std::string receiver_ip;
  std::uint16_t receiver_port = 0;
};

struct SerialConnectionInfo {
  std::string port;
  std::uint32_t baud_rate = 0;
  bool rts_cts = false;
};

struct D2xxConnectionInfo {
  std::string serial_number;
  std::optional<std::uint32_t> com_port;  // the system assigns none on Linux
  std::uint32_t baud_rate = 0;
  bool rts_cts = false;
};

struct D3xxConnectionInfo {
  std::string serial_number;
  std::string description;
};

using ConnectionInfo =
    std::variant<UdpConnectionInfo, SerialConnectionInfo, D2xxConnectionInfo, D3xxConnectionInfo>;

}  // namespace tarn
