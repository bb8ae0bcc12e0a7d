// The HTTP service: the one long-running task of a started server.
//
// `serve_forever` resolves the output root, creates the server state with its workers,
// builds the router, binds the listener and then serves HTTP and runs the workers side by
// side. Each connection is its own coroutine on its own strand, owned by the service: when
// the service task is cancelled, the listener, every connection (including handlers in
// progress) and the state go away before the task ends. On an interrupt signal the workers
// are stopped and the server drains: it stops accepting, closes idle keep-alive
// connections at once and ends when the exchanges in progress have been answered.
//
// Connections: HTTP/1.1 with keep-alive and pipelining. Limits from ServerSettings:
// - body: a route that takes a body accepts up to `max_body_bytes`, every other path none
//   (router.h). A larger announced Content-Length is answered from the head, before any
//   byte of the body is read: 413 with a plain-text body on a served route, the router's
//   404/405 elsewhere; the connection then closes. A chunked body is cut with the same 413
//   as soon as it passes the limit.
// - bodies in flight: all bodies being read or handled share `max_bodies_in_flight_bytes`
//   (body_budget.h). A body reserves its Content-Length (a chunked one what has arrived, in
//   steps) before it is read and holds it until its request has been answered; one that
//   finds no room within two seconds is answered 503 with Retry-After, unread, and the
//   connection closes.
// - time: a request's head must be complete within `header_timeout` of its first byte (for
//   the first request of a connection, of the accept), its body within `body_timeout` of
//   the end of the head; a kept-alive connection idle for `keep_alive_timeout` is closed;
//   an answer must be taken within a minute. A client that runs out of time is
//   disconnected without an answer.
// - count: at most `max_connections` connections, fewer when the descriptor limit leaves
//   no room for them next to a reserve for files and the board link. At the cap nothing
//   more is accepted until a connection ends; new clients wait in the listen queue. Each
//   such episode, and each run of failed accepts, is logged once as it starts and once as
//   it ends (with the count of what happened in between).
// Headers larger than kHeaderLimit are answered 431, malformed requests 400; both close the
// connection. Every complete head then passes the request guard (request_guard.h: framing
// 400, Host 421, cross-site 403); a refused request closes the connection unread. After a burst of
// connections, once few remain, the service returns the allocator's freed memory to the system (at
// most every ten seconds, off the event loop).
//
// Thread safety: `serve_forever` is meant to run as one task (runtime/task.h) on a
// multi-threaded runtime; it never blocks a runtime thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "server/server_settings.h"
#include "server/server_state.h"

namespace tarn {

inline constexpr std::size_t kHeaderLimit = 64 * 1024;

// What a started service tells its starter once the listener is bound: the address it
// listens on and a handle to its workers (the service keeps owning them).
struct BoundService {
  boost::asio::ip::tcp::endpoint address;
  std::weak_ptr<Workers> workers;
};
// Called once, on a runtime thread, with the bound service or the bind error. It must not
// block.
using BindReport = std::function<void(tl::expected<BoundService, boost::system::error_code>)>;

// The service task body. Returns when the HTTP server has shut down and the workers have
// ended. A bind failure prints "error binding to {}: {}" on standard error and returns.
// `on_bound`, when given, hears the outcome of the bind before anything is served.
boost::asio::awaitable<void> serve_forever(std::filesystem::path output_root,
                                           boost::asio::ip::tcp::endpoint address,
                                           ServerSettings settings = {}, BindReport on_bound = {});

// The graceful-shutdown signal: completes once an interrupt signal has arrived and the
// workers have been stopped. Never completes when the interrupt listener is unavailable.
boost::asio::awaitable<void> shutdown_handler(ServerState state);

// An address in its usual text form: 127.0.0.1:7878, [::1]:7878.
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& address);

}  // namespace tarn
