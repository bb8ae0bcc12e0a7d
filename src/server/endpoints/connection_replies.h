// How the records of the connection layer (the open link's settings and the devices a link
// can be opened on) are written as JSON replies and documented: their reply tables, for
// write_reply and the OpenAPI components (server/reply_model.h). The connection layer itself
// knows nothing of JSON.
// Thread safety: declarations only.
#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include "connection/connection_info.h"
#include "connection/device_list.h"
#include "server/reply_model.h"

namespace tarn {

// Each record type gets a specialization that pairs a name and description with fields(), a tuple
// tying a pointer to a member to its JSON key and an optional text, so one table drives both the
// written reply and its documentation. Renaming a member breaks the build here, while changing a
// key text silently changes what clients receive. The two types that stand for one of several
// records have no fields(): one has only a name and description, the other a table of tags. A
// specialization must be visible before the first use of the trait for its type, so code that
// writes these records has to include this header first.
template <>
struct ReplyTraits<UdpConnectionInfo> {
  static constexpr std::string_view name = "UdpConnectionInfo";
  // The example is plain text that nothing compares with fields(); a key added, renamed or removed
  // below has to be changed here by hand as well.
  static constexpr std::string_view description =
      "Holds information about a UDP connection.\n\n"
      "# Example\n\n"
      "A board at 192.168.1.2:4660 that sends its data to 192.168.1.1:4661:\n\n"
      "```json\n"
      "{\"board_ip\": \"192.168.1.2\", \"board_port\": 4660,\n"
      " \"receiver_ip\": \"192.168.1.1\", \"receiver_port\": 4661}\n"
      "```";
  static auto fields() {
    using U = UdpConnectionInfo;
    // A tuple rather than an array, because the entries point to members of different types,
    // addresses and ports among them.
    return std::tuple{
        reply_field(&U::board_ip, "board_ip", "The IP address of the board."),
        reply_field(&U::board_port, "board_port", "The port used for communication."),
        reply_field(&U::receiver_ip, "receiver_ip",
                    "The IP address which the board sends data to."),
        reply_field(&U::receiver_port, "receiver_port", "The port which the board sends data to."),
    };
  }
};

template <>
struct ReplyTraits<SerialConnectionInfo> {
  static constexpr std::string_view name = "SerialConnectionInfo";
  static constexpr std::string_view description =
      "Holds information about a serial connection.\n\n"
      "# Example\n\n"
      "A board on /dev/ttyUSB0 at 115200 baud without flow control:\n\n"
      "```json\n"
      "{\"port\": \"/dev/ttyUSB0\", \"baud_rate\": 115200, \"rts_cts\": false}\n"
      "```";
  static auto fields() {
    using S = SerialConnectionInfo;
    // `port` uses the form without a description, so its documentation is the key alone.
    return std::tuple{
        reply_field(&S::port, "port"),
        reply_field(&S::baud_rate, "baud_rate", "Baud rate of the connection."),
        reply_field(&S::rts_cts, "rts_cts", "Whether flow control is set to RTS/CTS."),
    };
  }
};

template <>
struct ReplyTraits<D2xxConnectionInfo> {
  static constexpr std::string_view name = "D2xxConnectionInfo";
  // The example shows `com_port` as null instead of leaving it out: a device without a COM port
  // still has all four keys, and readers rely on the full key set to recognise this kind.
  static constexpr std::string_view description =
      "Holds information about a D2XX connection.\n\n"
      "# Example\n\n"
      "Device FT1234AB at 1000000 baud with RTS/CTS flow control:\n\n"
      "```json\n"
      "{\"serial_number\": \"FT1234AB\", \"com_port\": null, \"baud_rate\": 1000000,\n"
      " \"rts_cts\": true}\n"
      "```";
  static auto fields() {
    using D = D2xxConnectionInfo;
    return std::tuple{
        reply_field(&D::serial_number, "serial_number", "Serial number of the device."),
        reply_field(&D::com_port, "com_port", "Corresponding COM port if available."),
        reply_field(&D::baud_rate, "baud_rate", "Baud rate of the connection"),
        reply_field(&D::rts_cts, "rts_cts", "Whether flow control is set to RTS/CTS."),
    };
  }
};

template <>
struct ReplyTraits<D3xxConnectionInfo> {
  static constexpr std::string_view name = "D3xxConnectionInfo";
  static constexpr std::string_view description = "Holds information about a D3XX connection.";
  // `serial_number` also occurs in the D2XX record, so it does not identify a D3XX link by itself;
  // `description` does, as no other connection record here has it.
  static auto fields() {
    return std::tuple{reply_field(&D3xxConnectionInfo::serial_number, "serial_number"),
                      reply_field(&D3xxConnectionInfo::description, "description")};
  }
};

// Written without a tag: a reader tells the kinds apart by their key sets.
template <>
struct ReplyTraits<ConnectionInfo> {
  // The key sets must therefore stay different: UDP has `board_ip` and its companions, serial has
  // `port`, D2XX has `serial_number` with `com_port`, and D3XX has `serial_number` with
  // `description`. Giving two kinds the same keys would leave clients unable to tell them apart.
  static constexpr std::string_view name = "ConnectionInfo";
  static constexpr std::string_view description =
      "Wrapper enum containing information about a connection.";
};

template <>
struct ReplyTraits<SerialDeviceEntry> {
  static constexpr std::string_view name = "SerialDeviceEntry";
  static constexpr std::string_view description = "A serial port.";
  static auto fields() { return std::tuple{reply_field(&SerialDeviceEntry::port, "port")}; }
};

template <>
struct ReplyTraits<D2xxDeviceEntry> {
  static constexpr std::string_view name = "D2xxDeviceEntry";
  static constexpr std::string_view description = "A D2XX device.";
  static auto fields() {
    using D = D2xxDeviceEntry;
    // These keys include both keys of a D3XX entry, so a reader looking only for `serial_number`
    // and `description` would match either kind. The tag around the entry settles which one it is.
    return std::tuple{reply_field(&D::serial_number, "serial_number"),
                      reply_field(&D::com_port, "com_port"), reply_field(&D::index, "index"),
                      reply_field(&D::description, "description")};
  }
};

template <>
struct ReplyTraits<D3xxDeviceEntry> {
  static constexpr std::string_view name = "D3xxDeviceEntry";
  static constexpr std::string_view description = "A D3XX device.";
  static auto fields() {
    return std::tuple{reply_field(&D3xxDeviceEntry::serial_number, "serial_number"),
                      reply_field(&D3xxDeviceEntry::description, "description")};
  }
};

// Each entry is an object with one key naming its kind.
template <>
struct ReplyTraits<DeviceListEntry> {
  static constexpr std::string_view name = "DeviceListEntry";
  static constexpr std::string_view description = "One device a board link can be opened on.";
  // The first text is the key around the entry, as in {"Serial": {"port": "/dev/ttyUSB0"}}. The
  // second is deliberately not the name of the record inside (SerialDeviceListEntry against
  // SerialDeviceEntry), since the wrapping object and its content are two different shapes. The
  // outer braces are for std::array, the inner ones for the array it holds.
  static constexpr std::array<ReplyTag, 3> tags{{
      {"Serial", "SerialDeviceListEntry", "Represents a serial device."},
      {"D2xx", "D2xxDeviceListEntry", "Represents a D2XX device."},
      {"D3xx", "D3xxDeviceListEntry", "Represents a D3XX device."},
  }};
};

}  // namespace tarn
