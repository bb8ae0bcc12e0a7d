/*
 * Decides from a request's head alone whether it may go on to a handler. The constructor collects
 * the names and addresses this server answers to; check then tests the message framing, the Host
 * header and, for requests that change state, the browser's Sec-Fetch-Site and Origin headers,
 * stopping at the first refusal. Host and Origin values go through the same parser and the same
 * matching against that list, differing in how a missing port is read. A refusal becomes a
 * plain-text response through to_response.
 */
#include "server/request_guard.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "server/request_decode.h"

namespace tarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

std::string_view message(HeadRefusal kind) {
  switch (kind) {
    case HeadRefusal::TransferEncodingNotChunked: return "Transfer-Encoding must end in chunked";
    case HeadRefusal::TransferEncodingHttp10: return "Transfer-Encoding is not allowed in HTTP/1.0";
    case HeadRefusal::NoHost: return "the request has no Host header";
    case HeadRefusal::DoubledHost: return "the request has more than one Host header";
    case HeadRefusal::ForeignHost: return "the Host header does not name this server";
    case HeadRefusal::CrossSiteFetch:
      return "cross-site request refused: Sec-Fetch-Site is not same-origin";
    case HeadRefusal::ForeignOrigin: return "cross-site request refused: Origin is not this server";
  }
  // Reached just for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is left out.
  return "request refused";
}

http::status status(HeadRefusal kind) {
  switch (kind) {
    case HeadRefusal::TransferEncodingNotChunked:
    case HeadRefusal::TransferEncodingHttp10: return http::status::bad_request;
    case HeadRefusal::NoHost:
    case HeadRefusal::DoubledHost:
    // Status 421: the request reached a server that does not answer for the host it names.
    case HeadRefusal::ForeignHost: return http::status::misdirected_request;
    case HeadRefusal::CrossSiteFetch:
    case HeadRefusal::ForeignOrigin: return http::status::forbidden;
  }
  return http::status::bad_request;
}

HttpResponse to_response(HeadRefusal kind) {
  HttpResponse res{status(kind), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(message(kind)) + "\n";
  return res;
}

const char* message(AllowedHostError e) {
  switch (e) {
    case AllowedHostError::Invalid: return "must be NAME or NAME:PORT";
  }
  return "invalid host";
}

namespace {

// The host and port of a Host value or of an Origin's authority.
struct Authority {
  // Filled for addresses too, in normalised form, so an allowed host can be stored as this text
  // and parsed again later.
  std::string name;  // lower case, IPv6 in brackets
  // Set when the name is an IP literal; accepts() then compares addresses instead of text.
  std::optional<asio::ip::address> address;
  std::optional<std::uint16_t> port;
};

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// An empty port ("host:") is allowed by the URI grammar and means none.
bool parse_port(std::string_view text, std::optional<std::uint16_t>& port) {
  if (text.empty()) return true;
  // Five digits at most keep the value far below the limit of unsigned, so the result of
  // from_chars needs no check. 99999 gets this far and is stopped by the range test below.
  if (text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Splits "host", "host:port" or "[v6]:port" and returns nullopt for any other shape. For
// "LocalHost:8080" the name becomes "localhost", rest is ":8080" and the port 8080.
std::optional<Authority> parse_authority(std::string_view text) {
  Authority out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    const auto v6 = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    out.address = asio::ip::address(v6);
    // Printing the parsed address gives one spelling for equal addresses: "[0:0:0:0:0:0:0:1]"
    // becomes "[::1]".
    out.name = "[" + v6.to_string() + "]";
    rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else {
    const auto colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), name_char)) return std::nullopt;
    out.name.resize(name.size());
    std::transform(name.begin(), name.end(), out.name.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    boost::system::error_code ec;
    // Failure here is not an error: text that is no IPv4 address is kept as a plain host name.
    const auto v4 = asio::ip::make_address_v4(out.name, ec);
    if (!ec) out.address = asio::ip::address(v4);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  // rest still starts with its colon, which substr(1) drops. A second colon, as in "a:1:2", leaves
  // "1:2" as the port text and fails the digit test.
  if (!rest.empty() && !parse_port(rest.substr(1), out.port)) return std::nullopt;
  return out;
}

// The addresses of the machine's interfaces of the families a wildcard listener of
// `family` accepts (an IPv6 one takes IPv4 clients too).
std::vector<asio::ip::address> interface_addresses(bool v6_listener) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  // On failure the list stays empty, and the guard falls back on the loopback, bound and
  // configured entries.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // sin_addr is in network byte order, while the address_v4 constructor takes a number in host
      // order.
      out.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6 && v6_listener) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr),
                bytes.begin());
      out.emplace_back(asio::ip::address_v6(bytes));
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Whether the request changes state or drives the board: a browser must not send it on
// behalf of another site.
bool changes_state(const http::request_header<>& head) {
  switch (head.method()) {
    case http::verb::get:
    // GET and HEAD count as harmless except on this path, which is held to the cross-site checks;
    // the query is cut off before comparing.
    case http::verb::head: return target_path(head.target()) == "/board/raw";
    case http::verb::options: return false;
    // Methods not listed, unknown ones included, are treated as changing state.
    default: return true;
  }
}

tl::expected<void, HeadRefusal> check_framing(const http::request_header<>& head) {
  auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return {};
  if (head.version() < 11) return tl::unexpected(HeadRefusal::TransferEncodingHttp10);
  // The codings of every Transfer-Encoding line, in order, form one list.
  std::string_view final_coding;
  for (auto it = first; it != last; ++it) {
    const std::string_view value = it->value();
    std::size_t start = 0;
    // The bound is inclusive so that an empty value or a trailing comma still ends normally: the
    // last token sets start to size + 1, which stops the loop.
    while (start <= value.size()) {
      auto end = value.find(',', start);
      if (end == std::string_view::npos) end = value.size();
      std::string_view token = value.substr(start, end - start);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      // Empty list elements are skipped and the last real one wins: "gzip, chunked" passes,
      // "chunked, gzip" is refused, and a list with no element leaves the view empty and is
      // refused too.
      if (!token.empty()) final_coding = token;
      start = end + 1;
    }
  }
  if (!beast::iequals(final_coding, "chunked")) {
    return tl::unexpected(HeadRefusal::TransferEncodingNotChunked);
  }
  return {};
}

}  // namespace

// Checks one configured entry and returns its normalised name and optional port.
tl::expected<AllowedHost, AllowedHostError> parse_allowed_host(std::string_view text) {
  auto authority = parse_authority(text);
  if (!authority) return tl::unexpected(AllowedHostError::Invalid);
  return AllowedHost{std::move(authority->name), authority->port};
}

RequestGuard::RequestGuard(asio::ip::tcp::endpoint bound, const std::vector<std::string>& allowed)
    : port_(bound.port()) {
  const auto add_address = [this](const asio::ip::address& a) {
    own_.push_back(Own{{}, a, std::nullopt, false});
  };
  add_address(asio::ip::make_address("127.0.0.1"));
  add_address(asio::ip::make_address("::1"));
  add_address(bound.address());
  // A wildcard address names no particular interface, so clients reach the server under the
  // addresses of the machine's interfaces. They are read once, here; addresses gained later are
  // not added.
  if (bound.address().is_unspecified()) {
    for (const auto& a : interface_addresses(bound.address().is_v6())) add_address(a);
  }
  own_.push_back(Own{"localhost", std::nullopt, std::nullopt, false});
  for (const auto& entry : allowed) {
    auto parsed = parse_authority(entry);
    // Entries that do not parse are dropped silently; parse_allowed_host is the function that
    // reports them.
    if (!parsed) continue;
    own_.push_back(Own{parsed->name, parsed->address, parsed->port, true});
  }
}

// Matches host and port against the list; origin selects how a missing port is read.
bool RequestGuard::accepts(std::string_view authority, bool origin) const {
  const auto parsed = parse_authority(authority);
  if (!parsed) return false;
  for (const auto& own : own_) {
    const bool same = own.address ? parsed->address && *parsed->address == *own.address
                                  : !parsed->address && parsed->name == own.name;
    if (!same) continue;
    // A Host without a port came through a front on the default port; an Origin without
    // one is on port 80.
    const std::optional<std::uint16_t> port = parsed->port ? parsed->port
                                              : origin     ? std::optional<std::uint16_t>(80)
                                                           : std::nullopt;
    if (own.port) {
      if (port.value_or(80) == *own.port) return true;
    } else if (!port || *port == port_ || (own.configured && !parsed->port)) {
      return true;
    }
  }
  return false;
}

bool RequestGuard::own_host(std::string_view host) const { return accepts(host, false); }

bool RequestGuard::own_origin(std::string_view origin) const {
  constexpr std::string_view kScheme = "http://";
  // Other schemes fail here, and so does the literal "null" that browsers send for an opaque
  // origin.
  if (origin.size() <= kScheme.size() ||
      !beast::iequals(origin.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  return accepts(origin.substr(kScheme.size()), true);
}

tl::expected<void, HeadRefusal> RequestGuard::check(const http::request_header<>& head) const {
  if (auto framing = check_framing(head); !framing) return framing;
  // Exactly one Host line is required, so the lookup below cannot pick one of several differing
  // values.
  switch (head.count(http::field::host)) {
    case 0: return tl::unexpected(HeadRefusal::NoHost);
    case 1: break;
    default: return tl::unexpected(HeadRefusal::DoubledHost);
  }
  if (!own_host(head[http::field::host])) return tl::unexpected(HeadRefusal::ForeignHost);
  if (!changes_state(head)) return {};
  // A missing header reads as an empty string, matches neither value and leaves the decision to
  // Origin. A request carrying neither header passes, as command-line clients usually send none.
  const std::string_view site = head[http::field::sec_fetch_site];
  if (beast::iequals(site, "cross-site") || beast::iequals(site, "same-site")) {
    return tl::unexpected(HeadRefusal::CrossSiteFetch);
  }
  if (head.count(http::field::origin) > 0) {
    auto [first, last] = head.equal_range(http::field::origin);
    // Each Origin line must name this server; one foreign value among several is enough to refuse.
    for (auto it = first; it != last; ++it) {
      if (!own_origin(it->value())) return tl::unexpected(HeadRefusal::ForeignOrigin);
    }
  }
  return {};
}

}  // namespace tarn
