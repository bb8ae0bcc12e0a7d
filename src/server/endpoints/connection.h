// The endpoints that open, inspect, flush and close the server's board link and list the
// devices attached to the machine (OpenAPI tag "connection"), with their models and
// component schemas. Every change of link goes through the connection worker; settings and
// descriptions are read from a copy of the open link that the worker hands out.
// Thread safety: the returned routes are immutable and their handlers reentrant.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "server/route.h"

namespace tarn {

EndpointGroup connection_endpoints();

// A board or receiver address: "{IPv4}:{port}" or "[{IPv6}]:{port}" with a literal
// address and a decimal port; host names are not resolved. nullopt for any other form.
std::optional<boost::asio::ip::udp::endpoint> parse_udp_address(std::string_view text);

}  // namespace tarn
