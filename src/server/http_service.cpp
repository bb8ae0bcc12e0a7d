#include "server/http_service.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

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
#include <fmt/format.h>

#include "logging/log.h"
#include "runtime/close_on_exec.h"
#include "runtime/interrupt.h"
#include "server/request_error.h"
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
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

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

asio::awaitable<void> refuse(Connection& c, http::status status) {
  HttpResponse res{status, 11};
  res.keep_alive(false);
  res.prepare_payload();
  c.stream.expires_after(kIdleTimeout);
  auto [ec, n] = co_await http::async_write(c.stream, res, tuple_awaitable);
  if (!ec) co_await close_gracefully(c);
}

// What a failed read of a request's head or body deserves: nothing when the client went
// away or stalled, 431 for oversized headers, 400 for anything malformed.
asio::awaitable<void> answer_read_failure(Connection& c, const error_code& ec) {
  if (client_gone(ec)) co_return;
  if (ec == http::error::header_limit) {
    co_await refuse(c, http::status::request_header_fields_too_large);
  } else {
    co_await refuse(c, http::status::bad_request);
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c,
                                       std::shared_ptr<const Router> router) {
  beast::flat_buffer buffer;
  for (;;) {
    // Idle between requests: a drain may close the connection now.
    if (buffer.size() == 0) {
      if (c->draining) co_return;
      c->idle = true;
      c->stream.expires_after(kIdleTimeout);
      auto [ec, n] = co_await c->stream.async_read_some(buffer.prepare(kReadChunk), tuple_awaitable);
      c->idle = false;
      if (ec) co_return;
      buffer.commit(n);
    }

    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    c->stream.expires_after(kIdleTimeout);
    if (auto [ec, n] = co_await http::async_read_header(c->stream, buffer, parser, tuple_awaitable);
        ec) {
      co_await answer_read_failure(*c, ec);
      co_return;
    }
    if (!parser.is_done() && parser.get().version() >= 11 &&
        beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      auto [ec, n] = co_await http::async_write(c->stream, go_on, tuple_awaitable);
      if (ec) co_return;
    }
    // The body may be large: the time limit applies to each stretch without progress.
    while (!parser.is_done()) {
      c->stream.expires_after(kIdleTimeout);
      auto [ec, n] = co_await http::async_read_some(c->stream, buffer, parser, tuple_awaitable);
      if (ec) {
        co_await answer_read_failure(*c, ec);
        co_return;
      }
    }
    c->stream.expires_never();

    HttpRequest request = parser.release();
    const unsigned version = request.version();
    const bool head_only = request.method() == http::verb::head;
    bool keep_alive = request.keep_alive();
    HttpResponse response;
    std::exception_ptr failure;
    try {
      response = co_await router->handle(std::move(request));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Cancellation ends the connection; a handler's own failure gets a 500.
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
      response = to_response(RequestError::Unknown);
      keep_alive = false;
    }

    keep_alive = keep_alive && !c->draining;
    response.version(version);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    c->stream.expires_after(kIdleTimeout);
    http::response_serializer<http::string_body> serializer(response);
    error_code write_error;
    if (head_only) {
      std::tie(write_error, std::ignore) =
          co_await http::async_write_header(c->stream, serializer, tuple_awaitable);
    } else {
      std::tie(write_error, std::ignore) =
          co_await http::async_write(c->stream, serializer, tuple_awaitable);
    }
    if (write_error) co_return;
    if (!keep_alive) {
      co_await close_gracefully(*c);
      co_return;
    }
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

// The listener and the set of live connections.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
             const asio::any_io_executor& service_executor)
      : acceptor_(std::move(acceptor)),
        router_(std::move(router)),
        connection_executor_(runtime_executor(service_executor)),
        ended_(service_executor, 1) {}

  // Serves until `shutdown_signal` completes, then drains and returns once the last
  // connection has ended.
  asio::awaitable<void> run(asio::awaitable<void> shutdown_signal) {
    using namespace asio::experimental::awaitable_operators;
    co_await (accept_loop() || std::move(shutdown_signal));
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
      {
        std::lock_guard lock(mutex_);
        if (connections_.empty()) co_return;
      }
      co_await ended_.async_receive(asio::use_awaitable);
    }
  }

 private:
  asio::awaitable<void> accept_loop() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer backoff(executor);
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(connection_executor_),
                                                          tuple_awaitable);
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: give the system a moment instead of spinning.
        TARN_WARN(kTarget, nullptr, "Failed to accept a connection",
                  log::field("error", ec.message()));
        backoff.expires_after(kAcceptRetryDelay);
        co_await backoff.async_wait(asio::use_awaitable);
        continue;
      }
      set_close_on_exec(socket.native_handle());
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      open(std::move(socket));
    }
  }

  void open(tcp::socket socket) {
    auto c = std::make_shared<Connection>(next_id_++, std::move(socket));
    {
      std::lock_guard lock(mutex_);
      c->draining = draining_;  // not running yet: no other thread sees it
      connections_.emplace(c->id, c);
    }
    auto executor = c->stream.get_executor();
    asio::co_spawn(executor, serve_connection(c, router_),
                   asio::bind_cancellation_slot(
                       c->cancel.slot(), [self = shared_from_this(), id = c->id](std::exception_ptr) {
                         self->closed(id);
                       }));
  }

  void closed(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      connections_.erase(id);
    }
    // A full channel already holds a wake-up the waiter has not consumed.
    ended_.try_send(error_code{});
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
  asio::any_io_executor connection_executor_;
  std::uint64_t next_id_ = 0;  // accept loop only

  std::mutex mutex_;
  bool draining_ = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  asio::experimental::concurrent_channel<void(error_code)> ended_;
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
  auto state = ServerState::create(output_root);
  auto router = std::make_shared<const Router>(state, api_endpoint_groups());

  auto executor = co_await asio::this_coro::executor;
  auto acceptor = bind_listener(executor, address);
  if (!acceptor) {
    fmt::print(stderr, "error binding to {}: {}\n", format_endpoint(address),
               acceptor.error().message());
    if (on_bound) on_bound(tl::unexpected(acceptor.error()));
    co_return;
  }
  if (on_bound) {
    error_code ignored;
    on_bound(BoundService{acceptor->local_endpoint(ignored), state.workers});
  }
  if (!install_interrupt_listener()) {
    fmt::print(stderr, "failed to install interrupt handler\n");
    co_return;
  }
  auto server = std::make_shared<HttpServer>(std::move(*acceptor), router, executor);
  asio::use_service<SocketsAtExit>(asio::query(executor, asio::execution::context)).add(server);
  router.reset();

  TARN_INFO(kTarget, nullptr, fmt::format("Running server on {}", format_endpoint(address)));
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
