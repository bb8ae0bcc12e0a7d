#include "server/server_host.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <future>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/utf8.h"
#include "connection/ftdi/d2xx_library.h"
#include "connection/ftdi/d3xx_library.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "runtime/interrupt.h"
#include "server/http_service.h"
#include "server/socket_address.h"

namespace tarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

const char* message(HostError e) {
  switch (e) {
    case HostError::InvalidAddress: return "invalid socket address syntax";
    case HostError::LogDirectory: return "failed to create log directory";
    case HostError::NoDataDirectory: return "could not determine default directory";
    case HostError::Unresponsive: return "Server is unresponsive";
    case HostError::PathNotUtf8: return "path is not valid utf-8";
    case HostError::Bind: return "error binding";
  }
  return "unknown server error";
}

std::string message(const StartError& e) {
  if (e.kind == HostError::Bind) {
    return fmt::format("error binding to {}: {}", format_endpoint(e.address), e.cause.message());
  }
  return message(e.kind);
}

namespace {

constexpr const char* kLogTarget = "tarnserve::bindings";

http::request<http::empty_body> make_request(http::verb verb, std::string_view path,
                                             const tcp::endpoint& address) {
  http::request<http::empty_body> request{verb, path, 11};
  request.set(http::field::host, format_endpoint(address));
  if (verb == http::verb::put) request.content_length(0);
  return request;
}

// One probe attempt: true when any HTTP response head arrives, whatever its status.
asio::awaitable<bool> probe_once(tcp::endpoint address) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  auto request = make_request(http::verb::get, kProbePath, address);
  co_await http::async_write(socket, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  co_await http::async_read_header(socket, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> probe_until_alive(tcp::endpoint address) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    // Awaited as a statement: g++ 12 miscompiles co_await inside a condition.
    const bool alive = co_await probe_once(address);
    if (alive) co_return;
    pause.expires_after(kProbePause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// True when the server answered before `deadline`; the attempt in progress then is
// abandoned.
asio::awaitable<bool> probe(tcp::endpoint address, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, deadline);
  auto winner = co_await (probe_until_alive(address) || limit.async_wait(asio::use_awaitable));
  co_return winner.index() == 0;
}

asio::awaitable<bool> stop_workers(std::shared_ptr<Workers> workers) {
  auto stopped = co_await workers->stop();
  co_return stopped.has_value();
}

using BindOutcome = tl::expected<BoundService, boost::system::error_code>;

}  // namespace

ServerHost::ServerHost(tcp::endpoint address, std::filesystem::path output, ServerSettings settings)
    : address_(address),
      bound_(address),
      output_(std::move(output)),
      settings_(settings),
      runtime_(std::make_unique<Runtime>()) {}

ServerHost::~ServerHost() {
  // The service unwinds through its own cancellation, which closes the listener and every
  // connection; coroutine frames that are merely abandoned with the runtime may never be
  // destroyed and would keep the address bound. The bound only guards against a service
  // that ignores cancellation: the runtime is dropped after it either way.
  task_.abort();
  task_.join_for(std::chrono::seconds(5));
}

tl::expected<std::unique_ptr<ServerHost>, HostError> ServerHost::create(
    std::string_view host, std::uint16_t port, std::filesystem::path output,
    ServerSettings settings) {
  auto address = parse_socket_address(std::string(host) + ":" + std::to_string(port));
  if (!address) return tl::unexpected(HostError::InvalidAddress);
  std::unique_ptr<ServerHost> server(new ServerHost(*address, std::move(output), settings));
  // Kept for `start`: before the first start no logger exists, and the warning would be lost.
  server->d2xx_load_ = d2xx::ensure_d2xx_loaded();
  if (!d3xx::ensure_d3xx_loaded()) {
    TARN_WARN(kLogTarget, nullptr,
              "The D3XX library could not be loaded: D3XX devices will not be usable.");
  }
  return server;
}

tl::expected<void, StartError> ServerHost::start() {
  if (task_) {
    if (!task_.is_finished()) return {};
    task_ = Task{};
  }
  if (auto logging = log::setup_default_global_logging(settings_.log_retention); !logging) {
    switch (logging.error()) {
      case log::SetupError::AlreadyInstalled: break;
      case log::SetupError::LogDirectory:
        return tl::unexpected(StartError{HostError::LogDirectory});
      case log::SetupError::NoDefaultDirectory:
        return tl::unexpected(StartError{HostError::NoDataDirectory});
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kServerBringupTimeout;
  interrupts_at_start_ = interrupt_count();
  auto bound = std::make_shared<std::promise<BindOutcome>>();
  auto outcome = bound->get_future();
  task_ = Task::spawn(runtime_->executor(),
                      serve_forever(output_, address_, settings_,
                                    [bound](BindOutcome o) { bound->set_value(std::move(o)); }));
  auto unresponsive = [this] {
    stop();
    return tl::unexpected(StartError{HostError::Unresponsive});
  };
  // A service that ends before it reports breaks the promise: also unresponsive.
  if (outcome.wait_until(deadline) != std::future_status::ready) return unresponsive();
  BindOutcome report;
  try {
    report = outcome.get();
  } catch (const std::future_error&) {
    return unresponsive();
  }
  if (!report) {
    // The service has already ended; nothing was started that needs stopping.
    task_.join_for(kCancelLimit);
    task_ = Task{};
    return tl::unexpected(StartError{HostError::Bind, address_, report.error()});
  }
  workers_ = report->workers;
  bound_ = report->address;
  // Nothing else can listen on the address this service bound, so the answer is its own.
  auto alive = asio::co_spawn(asio::make_strand(runtime_->executor()),
                              probe(report->address, deadline), asio::use_future);
  bool answered = false;
  try {
    answered = alive.get();
  } catch (...) {
    answered = false;
  }
  if (!answered) return unresponsive();
  report_d2xx_load();
  return {};
}

void ServerHost::report_d2xx_load() const {
  // Once per process: every server of a process shares the one library and the one log.
  static std::atomic<bool> reported{false};
  if (d2xx_load_ || reported.exchange(true)) return;
  TARN_WARN(kLogTarget, nullptr,
            "The D2XX library could not be loaded: D2XX devices will not be usable.",
            log::field("reason", ftdi::message(d2xx_load_.error())));
}

void ServerHost::stop() noexcept {
  Task task = std::exchange(task_, Task{});
  auto workers = std::exchange(workers_, {}).lock();
  if (!task) return;
  if (interrupt_count() != interrupts_at_start_) {
    // An interrupt already made the service stop its workers and drain (Ctrl+C in a host
    // program): asking the workers again would only wait for workers that no longer
    // answer. Let the drain finish instead.
    task.join_for(kDrainLimit);
  } else if (workers && !task.is_finished()) {
    // The workers are stopped directly rather than through the shutdown endpoint: an
    // exchange on the address could reach another process, and could hang.
    TARN_INFO(kLogTarget, nullptr, "Shutting down server...");
    try {
      auto stopped = asio::co_spawn(runtime_->executor(), stop_workers(workers), asio::use_future);
      stopped.wait_for(kWorkerStopLimit);
    } catch (...) {
    }
  }
  // The service must not outlive the stop because of this handle.
  workers.reset();
  task.abort();
  // Waiting lets a following start bind the same address again.
  task.join_for(kCancelLimit);
}

bool ServerHost::is_running() const noexcept { return task_ && !task_.is_finished(); }

std::pair<std::string, std::uint16_t> ServerHost::address() const {
  return {bound_.address().to_string(), bound_.port()};
}

tl::expected<std::string, HostError> ServerHost::output_directory() const {
  const std::string& bytes = output_.native();
  if (!is_valid_utf8(bytes)) return tl::unexpected(HostError::PathNotUtf8);
  return bytes;
}

}  // namespace tarn
