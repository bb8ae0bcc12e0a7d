#include "server/http_service.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "logging/log.h"
#include "runtime/close_on_exec.h"
#include "runtime/interrupt.h"
#include "runtime/runtime.h"
#include "server/body_budget.h"
#include "server/request_error.h"
#include "server/request_guard.h"
#include "server/router.h"

namespace tarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "tarnserve::web_api";
constexpr auto kLinger = std::chrono::milliseconds(500);
// Time for a client to take an answer.
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::size_t kReadChunk = 16 * 1024;
// What an idle connection reads into; most request heads fit, and longer ones grow the
// buffer as they arrive. Kept small because thousands of connections may sit idle.
constexpr std::size_t kFirstRead = 2 * 1024;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// Descriptors kept free for everything that is not an HTTP connection: the board link,
// chunk and index files, pedestal and misc-data files, log files, the runtime's own.
constexpr std::uint64_t kDescriptorReserve = 64;
// Returning freed memory to the system after a burst of connections: how long the
// server must have had no connection, how many connections make a burst, and how often
// it may happen at most.
constexpr auto kTrimDelay = std::chrono::seconds(1);
constexpr std::size_t kTrimBurst = 64;
constexpr std::size_t kTrimQuiet = 4;
constexpr auto kTrimInterval = std::chrono::seconds(10);

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// A chunked body's reservation grows in steps of this much, ahead of what has arrived.
constexpr std::uint64_t kChunkedReserveStep = 1 << 20;
// What Beast reads at most per read of a body, on top of what has arrived.
constexpr std::uint64_t kBodyReadMax = 64 * 1024;

// The time limits of one connection's exchanges.
struct ConnectionTimes {
  std::chrono::milliseconds header;
  std::chrono::milliseconds body;
  std::chrono::milliseconds keep_alive;
};

// One accepted connection. `id` is fixed; every other member is touched only on the
// connection's strand (the stream's executor).
struct Connection {
  Connection(std::uint64_t id, tcp::socket socket) : id(id), stream(std::move(socket)) {}

  const std::uint64_t id;
  beast::tcp_stream stream;
  asio::cancellation_signal cancel;
  bool idle = false;      // waiting for the first byte of a request
  bool draining = false;  // answer what is in progress, then close
};

bool client_gone(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout;
}

// Half-closes and reads what the client still sends for a moment, so that a close with
// unread input does not reset the connection before the client has read our answer.
asio::awaitable<void> close_gracefully(Connection& c) {
  error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.expires_after(kLinger);
  std::vector<char> sink(kReadChunk);
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (ec) break;
    drained += n;
  }
  c.stream.close();
}

// Sends the pieces of a streamed body, each within the write time limit. A source that fails
// or ends early leaves the answer short of its Content-Length: the caller must close.
asio::awaitable<error_code> write_streamed(Connection& c, StreamedBytes& source) {
  std::uint64_t sent = 0;
  while (sent < source.size()) {
    auto piece = co_await source.next();
    if (!piece || piece->empty()) {
      TARN_WARN(kTarget, nullptr, "A streamed answer ended early; closing the connection",
                log::field("sent", sent), log::field("size", source.size()),
                log::field("error", piece ? std::string("the source ended") : piece.error()));
      co_return http::error::partial_message;
    }
    c.stream.expires_after(kWriteTimeout);
    auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(*piece), tuple_awaitable);
    if (ec) co_return ec;
    sent += n;
  }
  co_return error_code{};
}

// Sends `res` (prepared) on the connection: the head, then the body unless `head_only`.
asio::awaitable<error_code> write_response(Connection& c, HttpResponse& res, bool head_only) {
  c.stream.expires_after(kWriteTimeout);
  const auto streamed = res.body().streamed;
  http::response_serializer<ResponseBody> serializer(res);
  error_code ec;
  if (head_only || streamed) {
    std::tie(ec, std::ignore) =
        co_await http::async_write_header(c.stream, serializer, tuple_awaitable);
    if (!ec && !head_only) ec = co_await write_streamed(c, *streamed);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(c.stream, serializer, tuple_awaitable);
  }
  co_return ec;
}

// Sends `res` as the last answer on the connection and closes it.
asio::awaitable<void> answer_and_close(Connection& c, HttpResponse res, bool head_only) {
  res.keep_alive(false);
  res.prepare_payload();
  const error_code ec = co_await write_response(c, res, head_only);
  if (!ec) co_await close_gracefully(c);
}

using RequestParser = http::request_parser<http::string_body>;

// An answer ready to send: the response in its request's HTTP version, and whether the
// connection may stay open after it.
struct Answer {
  HttpResponse response;
  bool head_only = false;
  bool keep_alive = false;
};

// What reading a request came to: the request; or, without one, the refusal that is the
// connection's last answer (none when the client went away or stalled: it just ends).
struct Incoming {
  std::optional<HttpRequest> request;
  std::optional<Answer> refusal;
  // The body's share of the budget, held until the request has been answered.
  BodyBudget::Reservation held_body;
};

// A refusal of the request whose head `parser` holds, as the connection's last answer.
Answer last_answer(HttpResponse res, const RequestParser& parser) {
  res.version(parser.get().version());
  return Answer{std::move(res), parser.get().method() == http::verb::head, false};
}

// What a failed read of a request's head or body deserves: nothing when the client went
// away or stalled, 431 for oversized headers, 400 for anything malformed.
std::optional<Answer> read_failure_answer(const error_code& ec) {
  if (client_gone(ec)) return std::nullopt;
  const auto status = ec == http::error::header_limit
                          ? http::status::request_header_fields_too_large
                          : http::status::bad_request;
  return Answer{HttpResponse{status, 11}};
}

// The answer to a request whose body is refused unread: 413 where the route exists, the
// router's own 404 or 405 where it does not. The body stays unread, so the connection
// closes after it.
asio::awaitable<Answer> body_refusal(const Router& router, const RequestParser& parser,
                                     std::uint64_t limit) {
  const auto& head = parser.get();
  const http::verb method = head.method() == http::verb::head ? http::verb::get : head.method();
  HttpResponse res;
  if (router.serves(method, target_path(head.target()))) {
    res = to_response(body_too_large(limit));
  } else {
    HttpRequest bodiless{method, head.target(), head.version()};
    res = co_await router.handle(std::move(bodiless));
  }
  co_return last_answer(std::move(res), parser);
}

// The answer to a body that found no room in the budget in time: 503 with Retry-After, the
// body unread, so the connection closes after it.
Answer busy_refusal(const RequestParser& parser) {
  HttpResponse res = to_response(
      Rejection{http::status::service_unavailable,
                "Too many request bodies are being received at once; retry in a moment"});
  res.set(http::field::retry_after, "1");
  return last_answer(std::move(res), parser);
}

// Reserves the body's declared length before any of it is read; a chunked body starts with
// one step and grows in `grow_chunked_reservation`.
asio::awaitable<BodyBudget::Outcome> reserve_body(BodyBudget& budget, const RequestParser& parser) {
  std::uint64_t wanted = 0;
  if (!parser.is_done()) {
    const auto announced = parser.content_length();
    wanted = announced ? *announced : kChunkedReserveStep;
  }
  auto outcome = co_await budget.reserve(wanted);
  co_return outcome;
}

// Keeps a chunked body's reservation ahead of what the next read may add; false when the
// budget had no room in time.
asio::awaitable<bool> grow_chunked_reservation(BodyBudget::Reservation& held,
                                               const beast::flat_buffer& buffer,
                                               const RequestParser& parser) {
  if (parser.content_length()) co_return true;  // reserved whole from the head
  const std::uint64_t arrived = parser.get().body().size() + buffer.size();
  if (arrived + kBodyReadMax <= held.bytes()) co_return true;
  const bool grown = co_await held.grow_to(arrived + kBodyReadMax + kChunkedReserveStep);
  co_return grown;
}

// Waits for the first bytes of the next request, unless a pipelined one has begun already,
// and starts the head's time limit; false when the connection is to end. Only this wait
// is idle: a drain may close the connection now.
asio::awaitable<bool> await_request(Connection& c, beast::flat_buffer& buffer, bool fresh,
                                    const ConnectionTimes& times) {
  if (buffer.size() != 0) {
    c.stream.expires_after(times.header);
    co_return true;
  }
  if (c.draining) co_return false;
  c.idle = true;
  // Before the first request the head's time counts from the accept.
  c.stream.expires_after(fresh ? times.header : times.keep_alive);
  auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(kFirstRead), tuple_awaitable);
  c.idle = false;
  if (ec) co_return false;
  buffer.commit(n);
  if (!fresh) c.stream.expires_after(times.header);
  co_return true;
}

// Reads the body the head announced, within the body time limit and the budget; false
// (with the refusal, if any, in `in`) when the request goes no further.
asio::awaitable<bool> read_body(Connection& c, beast::flat_buffer& buffer, RequestParser& parser,
                                const Router& router, std::uint64_t limit,
                                const ConnectionTimes& times, Incoming& in) {
  c.stream.expires_after(times.body);
  if (!parser.is_done() && parser.get().version() >= 11 &&
      beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, 11};
    auto [ec, n] = co_await http::async_write(c.stream, go_on, tuple_awaitable);
    if (ec) co_return false;
  }
  while (!parser.is_done()) {
    const bool room = co_await grow_chunked_reservation(in.held_body, buffer, parser);
    if (!room) {
      in.refusal = busy_refusal(parser);
      co_return false;
    }
    auto [ec, n] = co_await http::async_read_some(c.stream, buffer, parser, tuple_awaitable);
    if (ec == http::error::body_limit) {
      in.refusal = co_await body_refusal(router, parser, limit);
      co_return false;
    }
    if (ec) {
      in.refusal = read_failure_answer(ec);
      co_return false;
    }
  }
  co_return true;
}

// Reads the next request on the connection, head and body, refusing it as soon as it shows
// it cannot be served.
asio::awaitable<Incoming> read_request(Connection& c, beast::flat_buffer& buffer, bool fresh,
                                       const Router& router, const RequestGuard& guard,
                                       BodyBudget& bodies, const ConnectionTimes& times) {
  Incoming in;
  const bool begun = co_await await_request(c, buffer, fresh, times);
  if (!begun) co_return in;

  // The head as a whole has `times.header`, however slowly its bytes trickle in.
  RequestParser parser;
  parser.body_limit(boost::none);  // checked below, once the route is known
  parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  auto [ec, n] = co_await http::async_read_header(c.stream, buffer, parser, tuple_awaitable);
  if (ec) {
    in.refusal = read_failure_answer(ec);
    co_return in;
  }

  // Unknown framing, a foreign Host and a cross-site command are refused before any of
  // the body is read; the unread body ends the connection.
  if (auto screened = guard.check(parser.get()); !screened) {
    in.refusal = last_answer(to_response(screened.error()), parser);
    co_return in;
  }

  // Refuse an announced body over the route's limit before reading any of it; a chunked
  // one is cut by the parser as soon as it passes the limit.
  const std::uint64_t limit =
      router.body_limit(parser.get().method(), target_path(parser.get().target()));
  if (const auto announced = parser.content_length(); announced && *announced > limit) {
    in.refusal = co_await body_refusal(router, parser, limit);
    co_return in;
  }
  parser.body_limit(limit);

  auto reserved = co_await reserve_body(bodies, parser);
  if (reserved.refused) {
    in.refusal = busy_refusal(parser);
    co_return in;
  }
  in.held_body = std::move(reserved.reservation);
  const bool complete = co_await read_body(c, buffer, parser, router, limit, times, in);
  if (!complete) co_return in;

  c.stream.expires_never();
  // A large head or body leaves a large buffer; an idle connection keeps only a small one.
  if (buffer.size() == 0 && buffer.capacity() > kReadChunk) buffer.shrink_to_fit();
  in.request = parser.release();
  co_return in;
}

// Runs the request's handler. Cancellation ends the connection; a handler's own failure
// is answered 500 and closes it.
asio::awaitable<Answer> dispatch(const Router& router, HttpRequest request) {
  const unsigned version = request.version();
  Answer answer{.response = {},
                .head_only = request.method() == http::verb::head,
                .keep_alive = request.keep_alive()};
  std::exception_ptr failure;
  try {
    answer.response = co_await router.handle(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    TARN_ERROR(kTarget, nullptr, "Request handler failed", log::field("error", what));
    answer.response = to_response(RequestError::Unknown);
    answer.keep_alive = false;
  }
  answer.response.version(version);
  co_return answer;
}

// Sends an answer, closing the connection after it unless it may stay open (and no drain
// has begun); false when the connection has ended.
asio::awaitable<bool> write_answer(Connection& c, Answer answer) {
  if (!answer.keep_alive || c.draining) {
    co_await answer_and_close(c, std::move(answer.response), answer.head_only);
    co_return false;
  }
  answer.response.keep_alive(true);
  answer.response.prepare_payload();
  const error_code write_error = co_await write_response(c, answer.response, answer.head_only);
  co_return !write_error;
}

// Reads, dispatches and answers one request after another until the connection ends.
asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c,
                                       std::shared_ptr<const Router> router,
                                       std::shared_ptr<const RequestGuard> guard,
                                       std::shared_ptr<BodyBudget> bodies, ConnectionTimes times) {
  beast::flat_buffer buffer;
  for (bool fresh = true;; fresh = false) {
    // Coroutines taking arguments with destructors are made in statements of their own: g++
    // 12 destroys such an argument twice when the call is the operand of co_await.
    Incoming in = co_await read_request(*c, buffer, fresh, *router, *guard, *bodies, times);
    if (!in.request) {
      if (in.refusal) {
        auto refusing = write_answer(*c, std::move(*in.refusal));
        co_await std::move(refusing);
      }
      co_return;
    }
    auto handling = dispatch(*router, std::move(*in.request));
    Answer answer = co_await std::move(handling);
    auto answering = write_answer(*c, std::move(answer));
    const bool open = co_await std::move(answering);
    if (!open) co_return;
  }
}

// Connections are served on strands of the runtime's own executor, not of the service
// task's strand, so that they run in parallel.
asio::any_io_executor runtime_executor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

class HttpServer;

// Closes the sockets of every HTTP server of a runtime when the runtime is torn down
// without the service task having ended. The service's frames are not always destroyed
// with the runtime: a wait parked outside the runtime (in a channel the frames own, or in
// the process-wide interrupt listener) keeps its coroutine alive, and the port must not
// stay open because of that. Services shut down in reverse order of creation, so this one
// runs before the socket machinery it uses; no runtime thread runs any more then.
class SocketsAtExit : public asio::execution_context::service {
 public:
  using key_type = SocketsAtExit;
  static inline asio::execution_context::id id;

  explicit SocketsAtExit(asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<HttpServer> server) {
    std::lock_guard lock(mutex_);
    std::erase_if(servers_, [](const auto& s) { return s.expired(); });
    servers_.push_back(std::move(server));
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<HttpServer>> servers_;
};

// The most connections the descriptor limit leaves room for, next to the descriptors
// already open and a reserve for files and the board link.
std::size_t connection_cap(std::size_t wanted) {
  wanted = std::max<std::size_t>(wanted, 1);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  std::uint64_t in_use = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++in_use;
  }
  const std::uint64_t taken = in_use + kDescriptorReserve;
  const std::uint64_t room = limit.rlim_cur > taken ? limit.rlim_cur - taken : 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, room));
}

// Whether a client waits in the listen queue, without accepting it.
bool client_waiting(tcp::acceptor& acceptor) {
  pollfd p{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// The listener and the set of live connections.
//
// At most `cap_` connections are open at once. At the cap the accept loop sleeps until a
// connection ends; clients meanwhile wait in the listen queue. Such an episode is logged
// once when a client first has to wait and once when the queue is empty again below the
// cap; failed accepts likewise once when they begin and once when an accept succeeds.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
             std::shared_ptr<const RequestGuard> guard,
             const asio::any_io_executor& service_executor, const ServerSettings& settings,
             std::shared_ptr<BlockingPool> blocking)
      : acceptor_(std::move(acceptor)),
        router_(std::move(router)),
        guard_(std::move(guard)),
        connection_executor_(runtime_executor(service_executor)),
        blocking_(std::move(blocking)),
        bodies_(BodyBudget::create(settings.max_bodies_in_flight_bytes)),
        times_{settings.header_timeout, settings.body_timeout, settings.keep_alive_timeout},
        cap_(connection_cap(settings.max_connections)),
        ended_(service_executor, 1),
        slot_freed_(service_executor, 1),
        burst_over_(service_executor, 1) {
    if (cap_ < settings.max_connections) {
      TARN_WARN(kTarget, nullptr, "Connection limit lowered to fit the descriptor limit",
                log::field("limit", cap_), log::field("requested", settings.max_connections));
    }
  }

  // Serves until `shutdown_signal` completes, then drains and returns once the last
  // connection has ended.
  asio::awaitable<void> run(asio::awaitable<void> shutdown_signal) {
    using namespace asio::experimental::awaitable_operators;
    co_await (accept_loop() || trim_after_bursts() || std::move(shutdown_signal));
    error_code ignored;
    acceptor_.close(ignored);
    for_each_connection([](Connection& c) {
      c.draining = true;
      if (c.idle) c.stream.cancel();
    });
    co_await wait_until_empty();
  }

  // Closes the listener and every connection at once, cancelling handlers in progress.
  void close_now() {
    error_code ignored;
    acceptor_.close(ignored);
    for_each_connection([](Connection& c) {
      c.draining = true;
      c.cancel.emit(asio::cancellation_type::terminal);
      c.stream.cancel();
    });
  }

  // Closes the listener and every connection socket at once, from outside the runtime.
  void close_sockets() {
    error_code ignored;
    acceptor_.close(ignored);
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : connections_) c->stream.socket().close(ignored);
  }

  asio::awaitable<void> wait_until_empty() {
    for (;;) {
      if (open_connections() == 0) co_return;
      co_await ended_.async_receive(asio::use_awaitable);
    }
  }

 private:
  std::size_t open_connections() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

  asio::awaitable<void> accept_loop() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer backoff(executor);
    std::uint64_t failed_accepts = 0;  // of the current failure episode
    bool clients_wait = false;         // a cap episode is going on
    std::uint64_t waited = 0;          // clients accepted during it
    for (;;) {
      if (open_connections() >= cap_) {
        if (!clients_wait) {
          // Touching the cap is no news; a client left waiting is. Nothing could be
          // accepted before a client knocks anyway.
          auto [knock_error] =
              co_await acceptor_.async_wait(tcp::acceptor::wait_read, tuple_awaitable);
          if (knock_error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
          if (open_connections() < cap_) continue;
          clients_wait = true;
          waited = 0;
          TARN_WARN(kTarget, nullptr, "Connection limit reached; new clients wait",
                    log::field("limit", cap_));
        }
        // Counted before waiting, and every end of a connection leaves a wake-up: none is
        // lost (a stale one only costs another look). Once below the cap, the loop either
        // takes the next waiting client or ends the episode.
        co_await slot_freed_.async_receive(asio::use_awaitable);
        continue;
      }
      if (clients_wait && !client_waiting(acceptor_)) {
        clients_wait = false;
        TARN_INFO(kTarget, nullptr, "Connections below the limit again",
                  log::field("clients_waited", waited));
      }
      auto [ec, socket] =
          co_await acceptor_.async_accept(asio::make_strand(connection_executor_), tuple_awaitable);
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: give the system a moment instead of spinning.
        if (failed_accepts++ == 0) {
          TARN_WARN(kTarget, nullptr, "Failed to accept a connection",
                    log::field("error", ec.message()));
        }
        backoff.expires_after(kAcceptRetryDelay);
        co_await backoff.async_wait(asio::use_awaitable);
        continue;
      }
      if (failed_accepts > 0) {
        TARN_INFO(kTarget, nullptr, "Accepting connections again",
                  log::field("failed_attempts", failed_accepts));
        failed_accepts = 0;
      }
      if (clients_wait) ++waited;
      set_close_on_exec(socket.native_handle());
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      open(std::move(socket));
    }
  }

  // Gives memory freed after a burst of connections back to the system. The allocator
  // keeps what thousands of connections used in its arenas, scattered between live blocks,
  // and a long-running server would hold it for good. Runs when few connections remain
  // (an open status page keeps one), at most every kTrimInterval, on the blocking pool.
  asio::awaitable<void> trim_after_bursts() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto last = std::chrono::steady_clock::now() - kTrimInterval;
    for (;;) {
      co_await burst_over_.async_receive(asio::use_awaitable);
      timer.expires_at(
          std::max(std::chrono::steady_clock::now() + kTrimDelay, last + kTrimInterval));
      co_await timer.async_wait(asio::use_awaitable);
      std::size_t peak = 0;
      {
        std::lock_guard lock(mutex_);
        // Busy again: the end of that burst signals anew.
        if (connections_.size() > kTrimQuiet) continue;
        peak = std::exchange(peak_, connections_.size());
      }
      last = std::chrono::steady_clock::now();
      co_await run_blocking(*blocking_, [] { ::malloc_trim(0); });
      TARN_DEBUG(kTarget, nullptr, "Returned freed memory to the system",
                 log::field("connections_at_peak", peak));
    }
  }

  void open(tcp::socket socket) {
    auto c = std::make_shared<Connection>(next_id_++, std::move(socket));
    {
      std::lock_guard lock(mutex_);
      c->draining = draining_;  // not running yet: no other thread sees it
      connections_.emplace(c->id, c);
      peak_ = std::max(peak_, connections_.size());
    }
    auto executor = c->stream.get_executor();
    asio::co_spawn(executor, serve_connection(c, router_, guard_, bodies_, times_),
                   asio::bind_cancellation_slot(
                       c->cancel.slot(), [self = shared_from_this(),
                                          id = c->id](std::exception_ptr) { self->closed(id); }));
  }

  void closed(std::uint64_t id) {
    bool quiet_after_burst = false;
    {
      std::lock_guard lock(mutex_);
      connections_.erase(id);
      quiet_after_burst = peak_ >= kTrimBurst && connections_.size() <= kTrimQuiet;
    }
    // A full channel already holds a wake-up the waiter has not consumed.
    ended_.try_send(error_code{});
    slot_freed_.try_send(error_code{});
    if (quiet_after_burst) burst_over_.try_send(error_code{});
  }

  // Runs `action` on each live connection's strand.
  template <class F>
  void for_each_connection(F action) {
    std::vector<std::shared_ptr<Connection>> targets;
    {
      std::lock_guard lock(mutex_);
      draining_ = true;
      for (auto& [id, c] : connections_) targets.push_back(c);
    }
    for (auto& c : targets) {
      asio::post(c->stream.get_executor(), [c, action] { action(*c); });
    }
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<const RequestGuard> guard_;
  asio::any_io_executor connection_executor_;
  std::shared_ptr<BlockingPool> blocking_;
  const std::shared_ptr<BodyBudget> bodies_;
  const ConnectionTimes times_;
  const std::size_t cap_;
  std::uint64_t next_id_ = 0;  // accept loop only

  std::mutex mutex_;
  bool draining_ = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::size_t peak_ = 0;  // most connections open at once since the last trim
  asio::experimental::concurrent_channel<void(error_code)> ended_;
  asio::experimental::concurrent_channel<void(error_code)> slot_freed_;
  asio::experimental::concurrent_channel<void(error_code)> burst_over_;
};

void SocketsAtExit::shutdown() {
  std::lock_guard lock(mutex_);
  for (auto& weak : servers_) {
    if (auto server = weak.lock()) server->close_sockets();
  }
  servers_.clear();
}

tl::expected<tcp::acceptor, error_code> bind_listener(const asio::any_io_executor& ex,
                                                      const tcp::endpoint& address) {
  tcp::acceptor acceptor(ex);
  error_code ec;
  acceptor.open(address.protocol(), ec);
  if (!ec) set_close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected(ec);
  return acceptor;
}

}  // namespace

std::string format_endpoint(const tcp::endpoint& address) {
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

asio::awaitable<void> shutdown_handler(ServerState state) {
  if (!install_interrupt_listener()) {
    // Without a listener there is no signal to wait for; the service decides what then.
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer never(executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }
  co_await wait_for_interrupt();
  TARN_WARN(kTarget, nullptr, "Interrupted. Cleaning up...");
  co_await state.workers->stop();
  TARN_DEBUG(kTarget, nullptr, "Cleanup successful");
}

asio::awaitable<void> serve_forever(std::filesystem::path output_root, tcp::endpoint address,
                                    ServerSettings settings, BindReport on_bound) {
  std::error_code fs_error;
  auto canonical = std::filesystem::canonical(output_root, fs_error);
  if (!fs_error) output_root = std::move(canonical);

  TARN_INFO(kTarget, nullptr, "Creating server");
  auto state = ServerState::create(output_root, settings);
  auto router =
      std::make_shared<const Router>(state, api_endpoint_groups(), settings.max_body_bytes);

  auto executor = co_await asio::this_coro::executor;
  auto acceptor = bind_listener(executor, address);
  if (!acceptor) {
    fmt::print(stderr, "error binding to {}: {}\n", format_endpoint(address),
               acceptor.error().message());
    if (on_bound) on_bound(tl::unexpected(acceptor.error()));
    co_return;
  }
  // Port 0 binds a port of the system's choice: report and log that one.
  error_code unknown;
  const tcp::endpoint bound = acceptor->local_endpoint(unknown);
  const tcp::endpoint listening = unknown ? address : bound;
  if (on_bound) on_bound(BoundService{listening, state.workers});
  if (!install_interrupt_listener()) {
    fmt::print(stderr, "failed to install interrupt handler\n");
    co_return;
  }
  auto guard = std::make_shared<const RequestGuard>(listening, settings.allowed_hosts);
  auto server = std::make_shared<HttpServer>(std::move(*acceptor), router, std::move(guard),
                                             executor, settings, state.blocking);
  asio::use_service<SocketsAtExit>(asio::query(executor, asio::execution::context)).add(server);
  router.reset();

  TARN_INFO(kTarget, nullptr, fmt::format("Running server on {}", format_endpoint(listening)));
  std::exception_ptr failure;
  try {
    using namespace asio::experimental::awaitable_operators;
    co_await (server->run(shutdown_handler(state)) && state.workers->run());
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancelled or failed: no connection may outlive the service, so close them all and
  // wait for them even though this task has been cancelled.
  if (failure) {
    co_await asio::this_coro::reset_cancellation_state();
    server->close_now();
    co_await server->wait_until_empty();
    std::rethrow_exception(failure);
  }
}

}  // namespace tarn
