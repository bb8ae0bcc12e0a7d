// Loopback clients and a running HTTP service for the tests of the service: a blocking
// client whose reads give up after a time limit, and serve_forever run as a task with
// chosen settings. Test code only; each object belongs to one test thread.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "process_temp_dir.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "server/http_message.h"
#include "server/http_service.h"
#include "server/server_settings.h"

namespace tarn::http_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

inline const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

inline std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(kLoopback, 0));
  return probe.local_endpoint().port();
}

// The read side of a blocking socket with SO_RCVTIMEO, as a Beast SyncReadStream. Asio's
// own blocking reads wait again after a receive time-out, so they would never give up.
class TimedReader {
 public:
  explicit TimedReader(int fd) : fd_(fd) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    auto first = *asio::buffer_sequence_begin(buffers);
    ssize_t n = ::recv(fd_, first.data(), first.size(), 0);
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = asio::error::timed_out;
    } else {
      ec = boost::system::error_code(errno, boost::system::system_category());
    }
    return 0;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

// A blocking loopback client whose reads give up after a time limit, so that a server
// that never answers fails the test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds read_limit = 5000ms)
      : socket_(io_), reader_(-1) {
    socket_.connect(tcp::endpoint(kLoopback, port));
    timeval tv{};
    tv.tv_sec = read_limit.count() / 1000;
    tv.tv_usec = (read_limit.count() % 1000) * 1000;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = TimedReader(socket_.native_handle());
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  void send(HttpRequest req) {
    req.set(http::field::host, "127.0.0.1");
    req.prepare_payload();
    http::write(socket_, req);
  }

  HttpResponse read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(reader_, buffer_, parser);
    auto got = parser.release();
    HttpResponse res{got.result(), got.version()};
    for (const auto& field : got) res.set(field.name_string(), field.value());
    res.body() = std::move(got.body());
    return res;
  }

  HttpResponse request(http::verb method, std::string target, std::string body = {}) {
    HttpRequest req{method, target, 11};
    req.body() = std::move(body);
    send(std::move(req));
    return read();
  }

  // True when the server closes the connection (EOF or reset) within the read limit,
  // with nothing more to read.
  bool closed_by_server() {
    if (buffer_.size() > 0) return false;
    char byte;
    boost::system::error_code ec;
    std::size_t n = reader_.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  // What one read returns (at least a byte unless the read fails), after anything buffered.
  std::string read_some_bytes(std::size_t limit) {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    // Give a pipelined second answer time to arrive in the same read.
    std::this_thread::sleep_for(100ms);
    std::string chunk(limit, '\0');
    boost::system::error_code ec;
    std::size_t n = reader_.read_some(asio::buffer(chunk), ec);
    return out + chunk.substr(0, n);
  }

  // Everything the server sends until it closes the connection (or the read limit).
  std::string read_to_end() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[4096];
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = reader_.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      out.append(chunk, n);
    }
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  TimedReader reader_;
  beast::flat_buffer buffer_;
};

// A string literal with its embedded NULs.
template <std::size_t N>
std::string literal(const char (&text)[N]) {
  return std::string(text, N - 1);
}

inline bool can_connect(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(kLoopback, port), ec);
  return !ec;
}

inline std::filesystem::path fresh_root(std::string_view name) {
  auto root = tarn::test_files::process_temp_dir() / "service" / name;
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  return root;
}

// serve_forever running as a task, as the server host runs it.
class Service {
 public:
  // The free port may be taken by another test process before the service binds it: the
  // service then ends at once, and starts again on another port.
  explicit Service(std::string_view name, ServerSettings settings = {}) : root_(fresh_root(name)) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      port_ = free_port();
      task_ = Task::spawn(runtime_.executor(),
                          serve_forever(root_, tcp::endpoint(kLoopback, port_), settings));
      for (int i = 0; i < 500 && !task_.is_finished() && !can_connect(port_); ++i)
        std::this_thread::sleep_for(10ms);
      if (!task_.is_finished()) std::this_thread::sleep_for(20ms);  // a failed bind ends it
      if (!task_.is_finished()) return;
    }
  }
  ~Service() {
    task_.abort();
    task_.join_for(10s);
  }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  const Task& task() const { return task_; }

 private:
  Runtime runtime_{2};
  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  Task task_;
};

}  // namespace tarn::http_test
