// The HTTP service on a real loopback port: routing over keep-alive connections, the
// shutdown endpoint, large and pipelined requests, malformed or stalled clients, and how
// the service ends (cancelled, or drained after an interrupt).
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "http_test_support.h"
#include "logging/setup.h"
#include "process_temp_dir.h"

namespace tarn {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

using namespace http_test;

// Every request here goes through one client, so each reply must be framed exactly, or the next
// one on the connection could not be read.
TEST(HttpService, ServesEveryKindOfRouteOnOneKeepAliveConnection) {
  Service service("routes");
  Client client(service.port());
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    // Expected Allow header. Beast's field lookup yields an empty string for a header that is
    // missing, so "" stands for a reply without one.
    std::string allow;
  };
  const Case cases[] = {
      {http::verb::get, "/no/such/path", 404, ""},
      {http::verb::get, "/the/route/does/not/matter", 404, ""},
      {http::verb::get, "/index", 404, ""},
      {http::verb::get, "/server/shutdown", 405, "PUT"},
      {http::verb::get, "/openapi.json", 200, ""},
      {http::verb::get, "/api", 200, ""},
      {http::verb::get, "/api/", 200, ""},
      {http::verb::get, "/api/nothing-here", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = client.request(c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::field::allow], c.allow);
    // Checked for the 404 and 405 replies too: an error status must not end the connection, since
    // the next case reuses it.
    EXPECT_TRUE(res.keep_alive());
  }
  auto root = client.request(http::verb::get, "/");
  auto index = client.request(http::verb::get, "/index.html");
  EXPECT_EQ(root.result_int(), 200);
  EXPECT_EQ(root[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(root.body(), index.body());
  EXPECT_NE(root.body().find("Tarn Hardware Server - Debug Panel"), std::string::npos);

  auto doc = boost::json::parse(client.request(http::verb::get, "/openapi.json").body());
  EXPECT_EQ(doc.at("info").at("title"), "tarnserve");
  EXPECT_EQ(doc.at("paths").at("/server/shutdown").at("put").at("operationId"), "shutdown");
}

TEST(HttpService, LogsItsStartWithTheAddress) {
  testing::internal::CaptureStdout();
  // Declared outside the block because the service is gone by the time its port is needed to build
  // the expected log line.
  std::uint16_t port;
  {
    Service service("start-log");
    port = service.port();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const auto created = out.find("Creating server");
  const auto running = out.find(fmt::format("Running server on 127.0.0.1:{}", port));
  EXPECT_NE(created, std::string::npos) << out;
  EXPECT_NE(running, std::string::npos) << out;
  // Both finds must be checked against npos first: npos is the largest value, so a missing
  // "Running server" line would pass this comparison.
  EXPECT_LT(created, running);
}

// An IPv6 address needs the brackets, since "::1:7878" would leave open where the address ends and
// the port begins.
TEST(HttpService, EndpointAddressesAreWrittenInTheirUsualForm) {
  EXPECT_EQ(format_endpoint(tcp::endpoint(kLoopback, 7878)), "127.0.0.1:7878");
  EXPECT_EQ(format_endpoint(tcp::endpoint(asio::ip::make_address("::1"), 7878)), "[::1]:7878");
}

TEST(HttpService, ShutdownStopsTheWorkersOnceThenTimesOut) {
  Service service("shutdown");
  // The second reply comes only after the 5 s wait for a worker, so the client is given 10 s.
  Client client(service.port(), 10000ms);
  testing::internal::CaptureStdout();
  auto first = client.request(http::verb::put, "/server/shutdown");
  // The workers are stopped now: the next stop request is never answered.
  const auto before = std::chrono::steady_clock::now();
  auto second = client.request(http::verb::put, "/server/shutdown");
  const auto waited = std::chrono::steady_clock::now() - before;
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "");
  EXPECT_EQ(second.result_int(), 408);
  EXPECT_EQ(second[http::field::content_type], "application/json");
  // The two raw literals join into one string that is compared whole, so the order of the JSON
  // keys and the spacing matter as well.
  EXPECT_EQ(second.body(), R"({"error_id":13,"message":"timed out while waiting for a response",)"
                           R"("detail":"a worker did not answer within 5 s"})");
  // The lower bound sits half a second under the nominal 5 s. It shows that the reply came from
  // the timeout and not from an immediate refusal.
  EXPECT_GE(waited, 4500ms);
  EXPECT_NE(out.find("Shutting down server..."), std::string::npos) << out;
  EXPECT_NE(out.find("error=timed out while waiting for a response"), std::string::npos) << out;
  // The HTTP server itself keeps serving.
  EXPECT_EQ(client.request(http::verb::get, "/index").result_int(), 404);
}

TEST(HttpService, ReadsLargeBodiesWholeOnTheRoutesThatTakeThem) {
  Service service("large");
  Client client(service.port(), 20000ms);
  // Not JSON: refused by the route after the whole body has been read, so the next
  // request on the connection starts right after it.
  const std::string body(12 * 1024 * 1024, 'x');
  auto res = client.request(http::verb::put, "/board/raw", body);
  EXPECT_EQ(res.result_int(), 415);
  EXPECT_EQ(client.request(http::verb::get, "/index").result_int(), 404);

  // The same in chunked transfer encoding.
  std::string chunked =
      "PUT /board/raw HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // One chunk is 1,048,576 spaces. JSON allows whitespace before a value, so five of these
  // followed by "{}" still form a valid document of a little over 5 MiB.
  const std::string piece(1 << 20, ' ');
  // Chunk sizes are written in hexadecimal, so each piece is announced as "100000".
  for (int i = 0; i < 5; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  // No formatting happens here: "{}" is the literal two-byte body of the last data chunk. The
  // zero-length chunk and the blank line after it end the body.
  chunked += "2\r\n{}\r\n0\r\n\r\n";
  client.send(chunked);
  res = client.read();
  // With 422 instead of 415 the request got past the media type check, so the decoded body was
  // looked at.
  EXPECT_EQ(res.result_int(), 422) << res.body();
  EXPECT_EQ(client.request(http::verb::get, "/").result_int(), 200);
}

// All three requests are sent before any reply is read. Their statuses differ (404, 405, 200), so
// replies in the wrong order cannot go unnoticed.
TEST(HttpService, AnswersPipelinedRequestsInOrder) {
  Service service("pipeline");
  Client client(service.port());
  client.send(
      "GET /index HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /server/shutdown HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(client.read().result_int(), 404);
  EXPECT_EQ(client.read().result_int(), 405);
  EXPECT_EQ(client.read().result_int(), 200);
}

TEST(HttpService, AnswersExpectContinueBeforeTheBody) {
  Service service("continue");
  Client client(service.port());
  client.send(
      "PUT /board/raw HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nExpect: "
      "100-continue\r\n\r\n");
  // The five body bytes are still held back at this point. A server that waited for them before
  // sending its interim reply would leave both sides waiting.
  auto interim = client.read();
  EXPECT_EQ(interim.result_int(), 100);
  client.send("hello");
  EXPECT_EQ(client.read().result_int(), 415);
}

TEST(HttpService, AnswersHeadLikeGetWithoutTheBody) {
  Service service("head");
  Client client(service.port());
  const auto full = client.request(http::verb::get, "/openapi.json");
  // The replies are read as raw bytes because a response parser that doesn't know the request was
  // HEAD would take the announced length at its word and swallow the next reply as a body.
  client.send(
      "HEAD /openapi.json HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /index HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The reply to HEAD announces the GET body's length but carries none: the next reply
  // follows straight after its head.
  const std::string raw = client.read_some_bytes(4096);
  const auto head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << raw;
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
  EXPECT_NE(raw.find(fmt::format("Content-Length: {}", full.body().size())), std::string::npos)
      << raw;
  // The offset skips the four bytes of the blank line that ends the first head, and 12 is the
  // length of "HTTP/1.1 404". Any body byte sent for HEAD would shift this text.
  EXPECT_EQ(raw.substr(head_end + 4, 12), "HTTP/1.1 404") << raw;
}

// Covers both ways a client asks for the close: HTTP/1.0, where closing is the default, and
// HTTP/1.1 with an explicit Connection header.
TEST(HttpService, ClosesAfterAnsweringWhenTheClientAsksTo) {
  Service service("close");
  Client http10(service.port());
  http10.send("GET /index HTTP/1.0\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(http10.read_to_end().find("HTTP/1.0 404"), std::string::npos);

  Client closing(service.port());
  closing.send("GET /index HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto res = closing.read();
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(closing.closed_by_server());
}

TEST(HttpService, MalformedRequestsNeitherStopTheServerNorBlockOthers) {
  Service service("malformed");
  // A client that stops in the middle of its request holds its connection for the whole
  // test; nobody else may wait on it.
  Client stalled(service.port());
  // Only 3 of the 100 announced bytes are sent, so the server is left waiting for the other 97.
  stalled.send("PUT /board/raw HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nabc");

  struct Case {
    std::string name;
    std::string bytes;
    std::string expected_status;  // "" when the server may just close
  };
  // The garbage case contains a zero byte, at which a std::string built from a plain character
  // pointer would end, hence the helper around it. The cases with an empty status are requests cut
  // short, to which no reply is due.
  const Case cases[] = {
      {"garbage", literal("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 hello\r\n\r\n"), "400"},
      {"bad request line", "GET\r\n\r\n", "400"},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "400"},
      {"bad content length", "PUT / HTTP/1.1\r\nHost: localhost\r\nContent-Length: abc\r\n\r\n",
       "400"},
      {"bad chunk",
       "PUT / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
       "400"},
      {"oversized headers",
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(kHeaderLimit + 1024, 'a') +
           "\r\n\r\n",
       "431"},
      {"many headers",
       [] {
         // Each line is at most 12 bytes, but 20000 of them add up to about 229 kB, so this
         // request is refused for its headers taken together and not for one long field.
         std::string r = "GET / HTTP/1.1\r\nHost: localhost\r\n";
         for (int i = 0; i < 20000; ++i) r += fmt::format("X-{}: v\r\n", i);
         return r + "\r\n";
       }(),
       "431"},
      {"truncated head", "GET /openapi.json HTT", ""},
      {"truncated body",
       "PUT /board/raw HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nab", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope ends this connection before the good client connects. For the truncated
      // cases that is how the request breaks off.
      Client bad(service.port());
      bad.send(c.bytes);
      if (c.expected_status.empty()) {
        // The client gives up half way through.
      } else {
        // Reading to the end also requires the server to close the connection after its error
        // reply, since the start of a next request can't be found in a malformed stream.
        const std::string answer = bad.read_to_end();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.expected_status)) << answer.substr(0, 80);
      }
    }
    Client good(service.port());
    EXPECT_EQ(good.request(http::verb::get, "/").result_int(), 200);
  }
  EXPECT_FALSE(service.task().is_finished());
}

TEST(HttpService, ServesManyConnectionsAtOnce) {
  Service service("concurrent");
  constexpr int kClients = 32;
  constexpr int kRequests = 10;
  // The threads only count successes here, and the single comparison after the joins checks the
  // total of 32 * 10 = 320.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    // Capturing by reference is sound because all threads are joined before the service and the
    // counter leave scope.
    threads.emplace_back([&] {
      Client client(service.port());
      for (int i = 0; i < kRequests; ++i) {
        if (client.request(http::verb::get, i % 2 ? "/openapi.json" : "/").result_int() == 200)
          ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
}

TEST(HttpService, CancellingTheTaskClosesTheListenerAndEveryConnection) {
  auto service = std::make_unique<Service>("cancel");
  const auto port = service->port();
  Client idle(port);
  EXPECT_EQ(idle.request(http::verb::get, "/index").result_int(), 404);
  Client midway(port);
  // The blank line that ends the head is missing, so this connection is cancelled while reading a
  // request, whereas the idle one is cancelled between requests.
  midway.send("GET / HTTP/1.1\r\nHost: localhost\r\n");

  const auto before = std::chrono::steady_clock::now();
  service->task().abort();
  // The 5 s only keep a hung service from blocking the test; the bound that counts is the one
  // second checked next.
  ASSERT_TRUE(service->task().join_for(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(midway.closed_by_server());
  EXPECT_FALSE(can_connect(port));
  // The address is free again.
  asio::io_context io;
  tcp::acceptor again(io);
  again.open(tcp::v4());
  // Connections that the server closed first may linger in TIME_WAIT, and without this option they
  // could make the bind fail although the listener is gone.
  again.set_option(tcp::acceptor::reuse_address(true));
  boost::system::error_code ec;
  again.bind(tcp::endpoint(kLoopback, port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(HttpService, ReportsABindFailureAndEnds) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. This acceptor keeps listening on it until the test
  // ends, so the service's own bind must fail.
  tcp::acceptor holder(io, tcp::endpoint(kLoopback, 0));
  const auto port = holder.local_endpoint().port();
  Runtime runtime(2);
  testing::internal::CaptureStderr();
  auto task = Task::spawn(runtime.executor(),
                          serve_forever(fresh_root("bind"), tcp::endpoint(kLoopback, port)));
  ASSERT_TRUE(task.join_for(5s));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("error binding to 127.0.0.1:{}: ", port)), std::string::npos)
      << err;
  // The bind error is reported on stderr, and the task then ends without recording a failure of
  // its own.
  EXPECT_FALSE(task.failure());
}

TEST(HttpService, InterruptStopsTheWorkersAndDrains) {
  Service service("interrupt");
  Client idle(service.port());
  // Besides making the connection idle, this answered request shows that the service is up before
  // the signal is raised. With no handler in place, SIGINT would end the whole test process.
  EXPECT_EQ(idle.request(http::verb::get, "/index").result_int(), 404);
  Client midway(service.port());
  midway.send("GET /index HTTP/1.1\r\nHost: localhost\r\n");

  testing::internal::CaptureStdout();
  std::raise(SIGINT);
  // Idle keep-alive connections are closed at once, and no new connection is accepted...
  EXPECT_TRUE(idle.closed_by_server());
  bool refused = false;
  // The listener may close slightly after the idle connections do, so refusal is polled for, with
  // pauses adding up to at most about 2 s.
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !can_connect(service.port());
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  // ...but the exchange in progress is still answered, and then the service ends.
  EXPECT_FALSE(service.task().is_finished());
  // This blank line completes the head sent before the interrupt, which is what the drain is
  // waiting for.
  midway.send("\r\n");
  auto res = midway.read();
  EXPECT_EQ(res.result_int(), 404);
  // The reply announces the close, so a keep-alive client can't hold up the end of the drain.
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(service.task().join_for(5s));
  // Read only after the join, because the cleanup line is expected once the last exchange is over.
  const std::string out = testing::internal::GetCapturedStdout();
  const auto interrupted = out.find("Interrupted. Cleaning up...");
  const auto cleaned = out.find("Cleanup successful");
  EXPECT_NE(interrupted, std::string::npos) << out;
  EXPECT_NE(cleaned, std::string::npos) << out;
  EXPECT_LT(interrupted, cleaned);
}

}  // namespace
}  // namespace tarn

// Log lines are checked on the console output, so this process installs the logger.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  tarn::log::LogHandler handler;
  handler.directory = tarn::test_files::process_temp_dir() / "logs";
  handler.console_details = false;
  // The logger must be in place before any test runs. Exit code 2 sets a failed installation apart
  // from failed tests, for which RUN_ALL_TESTS returns 1.
  if (!tarn::log::LogHandler::install(std::move(handler))) return 2;
  return RUN_ALL_TESTS();
}
