/*
 * Turns numeric "host:port" text into an endpoint: the last colon splits off the port, and
 * brackets around the host choose between the IPv6 and the IPv4 parser. A failure at any step
 * gives no address and no reason.
 */
#include "server/socket_address.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace tarn {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the value within 99999, so the conversion cannot overflow and needs
  // no check of its own; "65536" gets past this line and fails the range test below.
  if (!all_digits(text) || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  // The last colon leaves those of an IPv6 literal in the host: "[::1]:7878" splits into "[::1]"
  // and "7878".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    // Only numeric scope ids: a scope name would mean looking up an interface.
    if (auto pct = inner.find('%');
        pct != std::string_view::npos && !all_digits(inner.substr(pct + 1))) {
      return std::nullopt;
    }
    auto v6 = asio::ip::make_address_v6(std::string(inner), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(v6, *port);
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(v4, *port);
}

}  // namespace tarn
