// The checks every request head passes before it is routed, so that a web page the user
// happens to visit can neither read nor drive the server, and no request hides inside
// another's body.
//
// - Framing: a Transfer-Encoding whose last coding is not `chunked`, or any
//   Transfer-Encoding in an HTTP/1.0 request, leaves the body's length unknown (a peer
//   might read it as the next request): 400, and the connection closes.
// - Host: exactly one Host header, naming this server: one of its own names or addresses
//   (`localhost`, `127.0.0.1`, `[::1]`, the bound address, and when bound to a wildcard
//   address the addresses of the machine's interfaces) with the bound port or no port, or
//   one of the configured names. Anything else (DNS rebinding, a missing or doubled Host)
//   gets 421.
// - Cross-site: a request that changes state (any method but GET, HEAD and OPTIONS, and
//   GET /board/raw, which sends commands to the board) gets 403 when the browser says it
//   comes from another site: `Sec-Fetch-Site: cross-site` or `same-site`, or an Origin
//   that is not http://<an accepted host>. Requests without those headers (scripts, curl)
//   pass; so do safe reads from anywhere.
// Every refusal is answered with a plain-text body that says why.
//
// Configured names: "NAME" accepts Host values NAME and NAME:<bound port> (for a reverse
// proxy or a name of the machine); "NAME:PORT" accepts exactly that port (an SSH tunnel's
// local port). Names compare without regard to case; IP literals compare as addresses.
//
// Thread safety: immutable after construction; `check` may run on any number of
// connections at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <tl/expected.hpp>

#include "server/http_message.h"

namespace tarn {

enum class HeadRefusal {
  TransferEncodingNotChunked,  // 400 "Transfer-Encoding must end in chunked"
  TransferEncodingHttp10,      // 400 "Transfer-Encoding is not allowed in HTTP/1.0"
  NoHost,                      // 421 "the request has no Host header"
  DoubledHost,                 // 421 "the request has more than one Host header"
  ForeignHost,                 // 421 "the Host header does not name this server"
  CrossSiteFetch,  // 403 "cross-site request refused: Sec-Fetch-Site is not same-origin"
  ForeignOrigin,   // 403 "cross-site request refused: Origin is not this server"
};
std::string_view message(HeadRefusal kind);
boost::beast::http::status status(HeadRefusal kind);
// The status with the message (and a line end) as its text/plain body.
HttpResponse to_response(HeadRefusal kind);

// One configured host name: "NAME" or "NAME:PORT", NAME an IPv4 literal, a bracketed IPv6
// literal or a DNS name (letters, digits, '-', '.', '_').
struct AllowedHost {
  std::string name;  // lower case; IPv6 literals in brackets
  std::optional<std::uint16_t> port;
};
enum class AllowedHostError {
  Invalid,  // "must be NAME or NAME:PORT"
};
const char* message(AllowedHostError e);
tl::expected<AllowedHost, AllowedHostError> parse_allowed_host(std::string_view text);

class RequestGuard {
 public:
  // `bound` is the address the listener bound (with the port the system picked);
  // `allowed` the configured names (ServerSettings::allowed_hosts). An entry that
  // `parse_allowed_host` refuses accepts nothing.
  RequestGuard(boost::asio::ip::tcp::endpoint bound, const std::vector<std::string>& allowed);

  // Why the request with this head must not be served, if it must not.
  tl::expected<void, HeadRefusal> check(const boost::beast::http::request_header<>& head) const;

  // Whether a Host value names this server.
  bool own_host(std::string_view host) const;
  // Whether an Origin value is this server's own origin.
  bool own_origin(std::string_view origin) const;

 private:
  // A name the server answers to. Its own names take its port; a Host without a port
  // passes too (it reached the server through something on another port), an Origin
  // without one means port 80. Configured names take their port or, without one, the
  // server's port or none.
  struct Own {
    std::string name;  // lower case, IPv6 in brackets; empty for an address
    std::optional<boost::asio::ip::address> address;
    std::optional<std::uint16_t> port;
    bool configured = false;
  };
  bool accepts(std::string_view authority, bool origin) const;

  std::uint16_t port_;
  std::vector<Own> own_;
};

}  // namespace tarn
