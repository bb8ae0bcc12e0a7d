// The request guard on its own: which Host values, origins, fetch sites and framings pass,
// for a loopback, an IPv6 and a wildcard listener; then on a running service, that the
// refusals come before the body and that a request hidden in an unframed body never runs.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/http.hpp>

#include "http_test_support.h"
#include "server/request_guard.h"

namespace tarn {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// The address must be a numeric literal: make_address parses text and resolves nothing, so a name
// such as localhost throws and fails the calling test.
tcp::endpoint at(const char* address, std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address(address), port);
}

TEST(RequestGuard, AcceptsOnlyTheServersOwnHostValues) {
  // The configured values are a bare name, a name with a port and a bare address. "lab-pc" passes
  // alone and with the listener's 7878, but not with 8080. "Tunnel:9000" brings its own port, so
  // "tunnel:9000" passes while "tunnel" and "tunnel:7878" do not.
  const RequestGuard loopback(at("127.0.0.1", 7878), {"lab-pc", "Tunnel:9000", "10.1.2.3"});
  struct Case {
    const char* host;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1:7878", true},
      {"127.0.0.1", true},
      {"localhost:7878", true},
      {"LocalHost:7878", true},
      {"localhost", true},
      {"[::1]:7878", true},
      {"[0:0::1]:7878", true},
      {"lab-pc", true},
      {"LAB-PC:7878", true},
      {"tunnel:9000", true},
      {"10.1.2.3:7878", true},
      // A page's own name resolved to loopback (DNS rebinding), other ports, other forms.
      {"attacker.example:7878", false},
      {"attacker.example", false},
      {"localhost.attacker.example:7878", false},
      {"localhost:8080", false},
      {"127.0.0.1:7879", false},
      {"127.0.0.2:7878", false},
      {"lab-pc:8080", false},
      {"tunnel", false},
      {"tunnel:7878", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"localhost:78x", false},
      {"localhost:99999", false},
      {"local host", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loopback.own_host(c.host), c.accepted) << c.host;
  }

  const RequestGuard v6(at("::1", 80), {});
  EXPECT_TRUE(v6.own_host("[::1]"));
  EXPECT_TRUE(v6.own_origin("http://[::1]"));
  EXPECT_TRUE(v6.own_origin("http://localhost:80"));
  EXPECT_FALSE(v6.own_host("[::2]"));

  // A wildcard listener answers to the machine's own addresses; loopback is always one.
  const RequestGuard wildcard(at("0.0.0.0", 7878), {});
  EXPECT_TRUE(wildcard.own_host("127.0.0.1:7878"));
  EXPECT_TRUE(wildcard.own_host("0.0.0.0:7878"));
  EXPECT_FALSE(wildcard.own_host("192.0.2.1:7878"));
}

TEST(RequestGuard, OriginsMustBeTheServersOwn) {
  const RequestGuard guard(at("127.0.0.1", 7878), {"proxy.lab"});
  struct Case {
    const char* origin;
    bool own;
  };
  // An origin is scheme, host and port with nothing after them, so one trailing slash is enough to
  // refuse it. The scheme counts as well: https with the right host and port fails. "null" is the
  // literal text browsers send for an opaque origin.
  const Case cases[] = {
      {"http://127.0.0.1:7878", true},
      {"http://localhost:7878", true},
      {"HTTP://LOCALHOST:7878", true},
      {"http://[::1]:7878", true},
      {"http://proxy.lab", true},
      // No port is port 80: another site on the same machine.
      {"http://localhost", false},
      {"http://localhost:3000", false},
      {"https://localhost:7878", false},
      {"http://attacker.example", false},
      {"http://localhost:7878/", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard.own_origin(c.origin), c.own) << c.origin;
  }
}

// Turns the guard's result round: an empty optional means the head passed, a value is the reason
// it was refused. A table row can then state either outcome in one field.
std::optional<HeadRefusal> refusal(const RequestGuard& guard, http::verb method, const char* target,
                                   std::vector<std::pair<http::field, const char*>> fields,
                                   unsigned version = 11) {
  http::request_header<> head;
  head.method(method);
  head.target(target);
  // Beast packs the version as major times ten plus minor, so 11 is HTTP/1.1 and 10 is HTTP/1.0.
  head.version(version);
  // insert appends a field even when the name is already there, where set would replace it. The
  // rows with two Host lines or two Transfer-Encoding lines need both to reach the guard.
  for (const auto& [name, value] : fields) head.insert(name, value);
  auto checked = guard.check(head);
  if (checked) return std::nullopt;
  return checked.error();
}

TEST(RequestGuard, RefusesForeignHostsCrossSiteCommandsAndUnknownFraming) {
  const RequestGuard guard(at("127.0.0.1", 7878), {});
  using F = http::field;
  using V = http::verb;
  // Host and port match the guard, so a row that starts with this pair can be refused only for
  // what it adds.
  const auto host = std::make_pair(F::host, "127.0.0.1:7878");
  struct Case {
    const char* name;
    V method;
    const char* target;
    std::vector<std::pair<F, const char*>> fields;
    std::optional<HeadRefusal> expected;
    unsigned version = 11;
  };
  // Origin and fetch site are judged by method and target together: GET on /board/raw is held to
  // the rule for commands, while a cross-site GET on /server/debug-info passes. The "gzip" row has
  // no Host and still expects the refusal of its coding, which pins the order of the checks. Two
  // Transfer-Encoding lines read as one list, here "chunked, gzip", whose last coding is not
  // chunked.
  const Case cases[] = {
      {"plain read", V::get, "/acq/list", {host}, std::nullopt},
      {"plain command", V::delete_, "/acq?name=a", {host}, std::nullopt},
      {"no host", V::get, "/acq/list", {}, HeadRefusal::NoHost},
      {"no host, HTTP/1.0", V::get, "/acq/list", {}, HeadRefusal::NoHost, 10},
      {"two hosts", V::get, "/", {host, host}, HeadRefusal::DoubledHost},
      {"rebound host",
       V::delete_,
       "/acq?name=a",
       {{F::host, "evil.example:7878"}},
       HeadRefusal::ForeignHost},
      // The browser's own word on where a request comes from.
      {"same origin",
       V::put,
       "/acq/output?name=a",
       {host, {F::sec_fetch_site, "same-origin"}, {F::origin, "http://127.0.0.1:7878"}},
       std::nullopt},
      {"typed by the user",
       V::post,
       "/acq?name=a",
       {host, {F::sec_fetch_site, "none"}},
       std::nullopt},
      {"cross-site",
       V::post,
       "/acq?name=a",
       {host, {F::sec_fetch_site, "cross-site"}},
       HeadRefusal::CrossSiteFetch},
      {"same-site",
       V::put,
       "/connection/clear",
       {host, {F::sec_fetch_site, "same-site"}},
       HeadRefusal::CrossSiteFetch},
      {"foreign origin",
       V::delete_,
       "/acq?name=a",
       {host, {F::origin, "http://evil.example"}},
       HeadRefusal::ForeignOrigin},
      {"null origin",
       V::put,
       "/board/raw",
       {host, {F::origin, "null"}},
       HeadRefusal::ForeignOrigin},
      {"board read sends commands",
       V::get,
       "/board/raw?commands=1",
       {host, {F::origin, "http://evil.example"}},
       HeadRefusal::ForeignOrigin},
      {"board read as HEAD",
       V::head,
       "/board/raw",
       {host, {F::sec_fetch_site, "cross-site"}},
       HeadRefusal::CrossSiteFetch},
      {"unknown method",
       V::patch,
       "/acq",
       {host, {F::sec_fetch_site, "cross-site"}},
       HeadRefusal::CrossSiteFetch},
      // Reads stay open to every page.
      {"cross-site read",
       V::get,
       "/server/debug-info",
       {host, {F::sec_fetch_site, "cross-site"}, {F::origin, "http://evil.example"}},
       std::nullopt},
      // Framing comes first: the rest of the head means nothing without it.
      {"chunked", V::post, "/acq?name=a", {host, {F::transfer_encoding, "chunked"}}, std::nullopt},
      {"gzip then chunked",
       V::post,
       "/acq?name=a",
       {host, {F::transfer_encoding, "gzip, chunked"}},
       std::nullopt},
      {"xchunked",
       V::post,
       "/acq?name=a",
       {host, {F::transfer_encoding, "xchunked"}},
       HeadRefusal::TransferEncodingNotChunked},
      {"chunked, identity",
       V::post,
       "/",
       {host, {F::transfer_encoding, "chunked, identity"}},
       HeadRefusal::TransferEncodingNotChunked},
      {"gzip",
       V::post,
       "/",
       {{F::transfer_encoding, "gzip"}},
       HeadRefusal::TransferEncodingNotChunked},
      {"two lines, chunked first",
       V::post,
       "/",
       {host, {F::transfer_encoding, "chunked"}, {F::transfer_encoding, "gzip"}},
       HeadRefusal::TransferEncodingNotChunked},
      {"empty coding",
       V::post,
       "/",
       {host, {F::transfer_encoding, " , "}},
       HeadRefusal::TransferEncodingNotChunked},
      {"HTTP/1.0",
       V::post,
       "/",
       {host, {F::transfer_encoding, "chunked"}},
       HeadRefusal::TransferEncodingHttp10,
       10},
  };
  for (const auto& c : cases) {
    // Optionals are compared whole, so a head that passes when it should not and a refusal of the
    // wrong kind both fail the row.
    EXPECT_EQ(refusal(guard, c.method, c.target, c.fields, c.version), c.expected) << c.name;
  }
}

TEST(RequestGuard, ConfiguredNamesAreChecked) {
  for (const char* good : {"lab-pc", "lab-pc:8080", "192.0.2.7", "[fe80::1]:80", "LAB.example"}) {
    EXPECT_TRUE(parse_allowed_host(good).has_value()) << good;
  }
  // A bare "::1" is refused because its colons cannot be told from the one before a port; IPv6
  // needs the brackets. A scheme or a trailing slash is refused as well: the value is a host, not
  // an origin.
  for (const char* bad : {"", "http://lab-pc", "lab pc", "lab-pc:port", "lab-pc/", "::1", "[::1"}) {
    EXPECT_FALSE(parse_allowed_host(bad).has_value()) << bad;
  }
  // Parsing splits the port off and lowers the letters, so "LAB-PC:8080" yields the name "lab-pc".
  EXPECT_EQ(parse_allowed_host("LAB-PC:8080")->name, "lab-pc");
}

using namespace http_test;

TEST(RequestGuardService, RefusesBeforeTheBodyAndSaysWhy) {
  Service service("guard-refusals");
  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;
    const char* reason;
  };
  // "Host: localhost" carries no port, so the last row passes the Host check whatever port the
  // service listens on and is refused for its Origin alone.
  const Case cases[] = {
      {"rebound host", "GET /acq/list HTTP/1.1\r\nHost: evil.example:1\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request", "does not name this server"},
      {"no host", "GET /acq/list HTTP/1.1\r\n\r\n", "HTTP/1.1 421", "no Host header"},
      // The body announced is never sent: the refusal must not wait for it.
      {"cross-site command",
       "POST /acq?name=a HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n"
       "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Origin is not this server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(service.port());
    // For the last row this sends the head and none of the 100 bytes it announces. A service that
    // read the body first would have nothing to answer yet.
    client.send(c.bytes);
    const std::string answer = client.read_to_end();
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    EXPECT_NE(answer.find("text/plain"), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
  }
}

TEST(RequestGuardService, AnUnframedBodyIsNeverReadAsTheNextRequest) {
  Service service("guard-framing");
  // None of these lists ends in chunked, so nothing in the head says where the body stops.
  for (const char* coding : {"xchunked", "chunked, identity", "gzip"}) {
    SCOPED_TRACE(coding);
    // Both requests leave in one send, so the bytes of the second follow the refused head directly
    // on the same connection.
    Client client(service.port());
    // Read as having no body, the second request would be answered 200 after the first.
    client.send(std::string("GET /acq/list HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: ") +
                coding + "\r\n\r\nGET /openapi.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string answer = client.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    // The search starts at 1 to step over the status line at position 0; a hit further on would be
    // a second response.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    EXPECT_NE(answer.find("Transfer-Encoding must end in chunked"), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace tarn
