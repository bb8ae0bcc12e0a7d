// The JSON description of an open board link, one record per link kind.
//
// `ConnectionInfo` is written without a tag: its JSON value is the object of the record it
// holds, keys in declaration order (a reader tells the kinds apart by their key sets).
// It is only ever written, never read back.
// Thread safety: values and pure functions only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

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

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const UdpConnectionInfo& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const SerialConnectionInfo& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const D2xxConnectionInfo& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const D3xxConnectionInfo& v);

// The record's JSON object, without any tag.
boost::json::value to_json(const ConnectionInfo& info);

}  // namespace tarn
