/*
 * Turns a link description into JSON. to_json visits the variant, and value_from then picks the
 * tag_invoke overload for the record it holds. A record type added to the variant needs its own
 * overload here.
 */
#include "connection/connection_info.h"

namespace tarn {

namespace json = boost::json;

void tag_invoke(json::value_from_tag, json::value& out, const UdpConnectionInfo& v) {
  out = json::object{{"board_ip", v.board_ip},
                     {"board_port", v.board_port},
                     {"receiver_ip", v.receiver_ip},
                     {"receiver_port", v.receiver_port}};
}

void tag_invoke(json::value_from_tag, json::value& out, const SerialConnectionInfo& v) {
  out = json::object{{"port", v.port}, {"baud_rate", v.baud_rate}, {"rts_cts", v.rts_cts}};
}

void tag_invoke(json::value_from_tag, json::value& out, const D2xxConnectionInfo& v) {
  json::object o;
  o["serial_number"] = v.serial_number;
  // An absent port is written as null instead of being left out, so the key is present in each
  // D2XX record.
  o["com_port"] = v.com_port ? json::value(*v.com_port) : json::value(nullptr);
  o["baud_rate"] = v.baud_rate;
  o["rts_cts"] = v.rts_cts;
  out = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& out, const D3xxConnectionInfo& v) {
  out = json::object{{"serial_number", v.serial_number}, {"description", v.description}};
}

json::value to_json(const ConnectionInfo& info) {
  return std::visit([](const auto& record) { return json::value_from(record); }, info);
}

}  // namespace tarn
