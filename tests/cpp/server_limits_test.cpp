// What one client can take from the HTTP service: request bodies bounded per route and
// refused from the request head, time limits on heads, bodies and idle connections, and
// the cap on open connections with its log records.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_support.h"
#include "log_capture.h"

namespace tarn {
namespace {

using namespace http_test;
using tarn::testing::LogCapture;

constexpr std::uint64_t kSmallBodyLimit = 1 << 20;

ServerSettings small_bodies() {
  ServerSettings settings;
  settings.max_body_bytes = kSmallBodyLimit;
  return settings;
}

std::string chunked(std::string_view head, std::size_t chunks, std::size_t chunk_size) {
  std::string out = fmt::format("{}Host: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", head);
  const std::string piece(chunk_size, ' ');
  for (std::size_t i = 0; i < chunks; ++i) out += fmt::format("{:x}\r\n{}\r\n", chunk_size, piece);
  return out + "0\r\n\r\n";
}

// Requests whose body is refused: only the head is sent (plus a few bytes where given),
// so an answer at all shows that the server did not wait for the body.
TEST(BodyLimits, OversizedBodiesAreRefusedFromTheHeadAndTheServerGoesOn) {
  Service service("body-head", small_bodies());
  const std::string over_limit =
      fmt::format("Request body is larger than the limit of {} bytes", kSmallBodyLimit);
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"terabyte on a route without body",
       "GET /acq/list HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000000000\r\n\r\nabc", 413,
       "This endpoint takes no request body"},
      {"a few bytes on a route without body",
       "GET /acq/list HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\n", 413,
       "This endpoint takes no request body"},
      {"3e10 on a JSON route",
       "PUT /board/raw HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
       "Content-Length: 30000000000\r\n\r\n",
       413, over_limit},
      {"2^63-1 on misc data",
       "PUT /acq/misc-data?acquisition=a&type=pedestal HTTP/1.1\r\nHost: localhost\r\n"
       "Content-Length: 9223372036854775807\r\n\r\n",
       413, over_limit},
      {"one byte over the limit",
       fmt::format(
           "POST /acq?name=a HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Content-Length: {}\r\n\r\n",
           kSmallBodyLimit + 1),
       413, over_limit},
      {"chunked past the limit", chunked("PUT /board/raw HTTP/1.1\r\n", 3, 512 * 1024), 413,
       over_limit},
      {"chunked on a route without body", chunked("GET /acq/list HTTP/1.1\r\n", 1, 10), 413,
       "This endpoint takes no request body"},
      {"unknown path",
       "PUT /no/such/path HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000000000\r\n\r\n", 404,
       ""},
      {"wrong method", "DELETE /acq/list HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n",
       405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(service.port());
    client.send(c.bytes);
    auto res = client.read();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    if (c.status == 413) {
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    }
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(Client(service.port()).request(http::verb::get, "/").result_int(), 200);
  }
  EXPECT_FALSE(service.task().is_finished());
}

TEST(BodyLimits, BodiesUpToTheLimitReachTheirHandler) {
  Service service("body-pass", small_bodies());
  Client client(service.port(), 20000ms);
  // The handler answers (the acquisition does not exist), so the body was read whole.
  const std::string target = "/acq/misc-data?acquisition=nope&type=pedestal";
  auto res = client.request(http::verb::put, target, std::string(kSmallBodyLimit, 'x'));
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_TRUE(res.keep_alive());
  // An empty chunked body is no body.
  client.send(chunked("GET /acq/list HTTP/1.1\r\n", 0, 0));
  EXPECT_EQ(client.read().result_int(), 200);
  client.send(
      chunked("PUT /board/raw HTTP/1.1\r\nContent-Type: application/json\r\n", 2, 400 * 1024));
  EXPECT_EQ(client.read().result_int(), 400);  // blanks only: not JSON, but read whole
  EXPECT_EQ(
      client.request(http::verb::put, target, std::string(kSmallBodyLimit + 1, 'x')).result_int(),
      413);

  // The default limit takes bodies of several megabytes.
  Service roomy("body-default");
  Client other(roomy.port(), 20000ms);
  res = other.request(http::verb::put, target, std::string(24 << 20, 'x'));
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res[http::field::content_type], "application/json");
}

// ---------------------------------------------------------------- time limits

ServerSettings short_times() {
  ServerSettings settings;
  settings.header_timeout = 300ms;
  settings.body_timeout = 600ms;
  settings.keep_alive_timeout = 1000ms;
  return settings;
}

// Sends `preamble` (reading the one answer it asks for, if `answered`), then `trickle` one
// byte every 40 ms and goes on waiting; returns how long after the start of the trickle
// the server closed the connection, or nullopt if it had not after 4 s.
std::optional<std::chrono::milliseconds> closed_after(std::uint16_t port, std::string_view preamble,
                                                      bool answered, std::string_view trickle) {
  Client client(port, 40ms);
  if (!preamble.empty()) client.send(preamble);
  if (answered) {
    for (int i = 0; i < 100; ++i) {
      try {
        client.read();
        break;
      } catch (const boost::system::system_error&) {  // not there yet
      }
    }
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (std::chrono::steady_clock::now() - start < 4s) {
    if (sent < trickle.size()) {
      try {
        client.send(trickle.substr(sent++, 1));
      } catch (const boost::system::system_error&) {
        break;  // reset by the server
      }
    }
    if (client.closed_by_server()) break;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if (took >= 4s) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(took);
}

TEST(TimeLimits, SlowOrIdleClientsAreCutAtTheirLimit) {
  Service service("times", short_times());
  const std::string slow_head =
      "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(200, 'a');
  struct Case {
    std::string name;
    std::string preamble;
    bool answered;
    std::string trickle;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"head sent a byte at a time", "", false, slow_head, 300ms},
      {"silent new connection", "", false, "", 300ms},
      {"body sent a byte at a time",
       "PUT /board/raw HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
       "Content-Length: 1000\r\n\r\n",
       false, std::string(1000, ' '), 600ms},
      {"idle after a request", "GET /index HTTP/1.1\r\nHost: localhost\r\n\r\n", true, "", 1000ms},
      {"second head sent a byte at a time", "GET /index HTTP/1.1\r\nHost: localhost\r\n\r\n", true,
       slow_head, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto took = closed_after(service.port(), c.preamble, c.answered, c.trickle);
    ASSERT_TRUE(took.has_value());
    EXPECT_GE(*took, c.limit - 100ms);
    EXPECT_LE(*took, c.limit + 1000ms);
  }
  EXPECT_EQ(Client(service.port()).request(http::verb::get, "/").result_int(), 200);
}

// ---------------------------------------------------------------- the connection cap

TEST(ConnectionCap, ExtraClientsWaitUntilOthersCloseAndTheEpisodeIsLoggedOnce) {
  auto& log = LogCapture::instance();
  ServerSettings settings;
  settings.max_connections = 2;
  Service service("cap", settings);
  // The start-up probe's connection has been accepted and has ended.
  ASSERT_EQ(Client(service.port()).request(http::verb::get, "/index").result_int(), 404);
  std::this_thread::sleep_for(100ms);
  const auto mark = log.mark();

  auto first = std::make_unique<Client>(service.port());
  auto second = std::make_unique<Client>(service.port());
  ASSERT_EQ(first->request(http::verb::get, "/index").result_int(), 404);
  ASSERT_EQ(second->request(http::verb::get, "/index").result_int(), 404);

  constexpr int kWaiting = 4;
  std::atomic<int> served{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&] {
      Client client(service.port(), 10000ms);
      client.send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
      if (client.read().result_int() == 200) ++served;
    });
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(served.load(), 0);  // all of them wait: the two first connections are idle
  first.reset();
  second.reset();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(served.load(), kWaiting);

  ASSERT_TRUE(log.wait_for("Connections below the limit again", mark));
  EXPECT_EQ(log.count("Connection limit reached; new clients wait", mark), 1u);
  EXPECT_TRUE(log.contains("limit=2", mark));
  EXPECT_EQ(log.count("Connections below the limit again", mark), 1u);
  EXPECT_TRUE(log.contains(fmt::format("clients_waited={}", kWaiting), mark));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Restores the descriptor limit of the process when the test ends.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(ConnectionCap, StaysWithinTheDescriptorLimitAndLogsFailedAcceptsOnce) {
  auto& log = LogCapture::instance();
  const auto mark = log.mark();
  DescriptorLimit limit(open_descriptors() + 200);
  ASSERT_TRUE(limit.ok());
  ServerSettings settings;
  settings.max_connections = 100000;
  Service service("descriptors", settings);
  ASSERT_TRUE(log.wait_for("Connection limit lowered to fit the descriptor limit", mark));
  EXPECT_TRUE(log.contains("requested=100000", mark));
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe; with no descriptor left they report
  // every object as invalid.
  GTEST_SKIP() << "running out of descriptors under the sanitizers";
#endif

  // Every connection so far has been accepted and has ended.
  ASSERT_EQ(Client(service.port()).request(http::verb::get, "/index").result_int(), 404);
  std::this_thread::sleep_for(100ms);

  // Descriptors taken by something else than connections: accepting fails until they are
  // given back, and the failures make one record, not one per attempt.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(service.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  std::this_thread::sleep_for(450ms);
  for (int fd : taken) ::close(fd);
  ASSERT_TRUE(connected);

  const std::string request = "GET /index HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char answer[64] = {};
  const ssize_t n = ::recv(client, answer, sizeof answer - 1, 0);
  ::close(client);
  EXPECT_GT(n, 0);
  EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 404")) << answer;

  ASSERT_TRUE(log.wait_for("Accepting connections again", mark));
  EXPECT_EQ(log.count("Failed to accept a connection", mark), 1u);
  EXPECT_FALSE(log.contains("failed_attempts=1 ", mark));  // several attempts, one record
}

TEST(Memory, FreedMemoryIsReturnedAfterABurstOfConnections) {
  auto& log = LogCapture::instance();
  Service service("trim");
  const auto mark = log.mark();
  // A few connections are no burst.
  for (int i = 0; i < 5; ++i) Client(service.port()).request(http::verb::get, "/index");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(log.contains("Returned freed memory to the system", mark));

  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < 80; ++i) {
    burst.push_back(std::make_unique<Client>(service.port()));
    burst.back()->send("GET /index HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
  for (auto& c : burst) EXPECT_EQ(c->read().result_int(), 404);
  std::this_thread::sleep_for(1500ms);
  // Not while the connections are still open.
  EXPECT_FALSE(log.contains("Returned freed memory to the system", mark));
  burst.clear();
  EXPECT_TRUE(log.wait_for("Returned freed memory to the system", mark, 5000ms));
}

}  // namespace
}  // namespace tarn
