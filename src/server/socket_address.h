// The numeric socket addresses the server accepts, for its own listening address and for
// the board and receiver addresses of a UDP connection: "host:port" with an IPv4 literal,
// or an IPv6 literal in brackets ("[::1]:7878", numeric scope ids only). Host names are
// never resolved, so parsing does no network or file activity.
// Thread safety: a pure function.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace tarn {

// The address `text` spells, or none when it is not of the form above (a port above 65535
// or of more than five digits included).
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

}  // namespace tarn
