// The server host's reach: a start whose bind fails ends at once, and neither it nor the
// stop that follows touches the server that holds the address.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "http_test_support.h"
#include "server/server_host.h"

namespace tarn {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

using http_test::free_port;

// Puts "host-" before the name, so fresh_dir("first") asks for the root "host-first".
std::filesystem::path fresh_dir(std::string_view name) {
  return http_test::fresh_root(std::string("host-") + std::string(name));
}

// The 3 s deadline is set once, before connecting, and not renewed, so connecting, writing and
// reading share it. A refused connection, a timeout or a broken answer leaves the coroutine as an
// exception.
asio::awaitable<unsigned> get_status(tcp::endpoint address, std::string target) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(3s);
  co_await stream.async_connect(address, asio::use_awaitable);
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  co_return response.result_int();
}

// The status of one GET, or 0 when there is no answer within 3 s.
unsigned status_of(std::uint16_t port, std::string target) {
  asio::io_context io;
  auto status = asio::co_spawn(
      io, get_status(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), std::move(target)),
      asio::use_future);
  // Runs the coroutine on this thread until it has ended, so the future is ready when get() is
  // called. An exception from the coroutine is kept in the future and thrown again there, which is
  // how a failed request becomes 0.
  io.run();
  try {
    return status.get();
  } catch (const std::exception&) {
    return 0;
  }
}

TEST(ServerHost, ASecondServerOnATakenAddressFailsAtOnceAndLeavesTheFirstAlone) {
  ::setenv("XDG_DATA_HOME", fresh_dir("data-home").c_str(), 1);
  const auto port = free_port();
  auto first = ServerHost::create("127.0.0.1", port, fresh_dir("first")).value();
  ASSERT_TRUE(first->start().has_value());
  // Creating a second host for the same port succeeds; the conflict shows only when start() tries
  // to bind.
  auto second = ServerHost::create("127.0.0.1", port, fresh_dir("second")).value();

  // What the failing start writes to stderr is caught and dropped, which keeps it out of the
  // test's output.
  testing::internal::CaptureStderr();
  const auto began = std::chrono::steady_clock::now();
  auto started = second->start();
  const auto took = std::chrono::steady_clock::now() - began;
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, HostError::Bind);
  EXPECT_EQ(message(started.error()),
            fmt::format("error binding to 127.0.0.1:{}: Address already in use", port));
  EXPECT_LT(took, 500ms);
  EXPECT_FALSE(second->is_running());
  EXPECT_FALSE(second->service());

  // The second host never ran, so stopping and destroying it must both be harmless to the first.
  second->stop();
  second.reset();
  // A request that needs the first server's workers still gets its answer.
  EXPECT_EQ(status_of(port, "/acq/output"), 200u);
  EXPECT_TRUE(first->is_running());
  first->stop();
  EXPECT_FALSE(first->is_running());
  // Once the first host has stopped, a refused connection is enough to give 0; the full 3 s need
  // not pass.
  EXPECT_EQ(status_of(port, "/acq/output"), 0u);
}

}  // namespace
}  // namespace tarn
