// Helpers shared by the link and connection-worker tests: a log capture installed once per
// test process, a loopback "board" socket and a way to run a coroutine to completion.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "logging/background_writer.h"
#include "logging/filter.h"
#include "logging/global_logger.h"
#include "runtime/runtime.h"

namespace tarn::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Endpoint = asio::ip::udp::endpoint;

// Every file line the process logs, kept for inspection.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture;
      auto logger = std::make_unique<log::GlobalLogger>();
      logger->filter = log::Filter::parse("tarnserve=debug");
      logger->file = new log::BackgroundWriter(std::make_unique<Sink>(*c));
      log::install_global_logger(logger);
      return c;
    }();
    return *capture;
  }

  // Index of the next line to be logged, to look only at what follows.
  std::size_t mark() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  // Waits (bounded) until a line after `from` contains `text`.
  bool wait_for(const std::string& text, std::size_t from = 0,
                std::chrono::milliseconds limit = 2000ms) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (contains(text, from)) return true;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return contains(text, from);
  }

  bool contains(const std::string& text, std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Position of the first line after `from` containing `text`, if any.
  std::optional<std::size_t> find(const std::string& text, std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return i;
    }
    return std::nullopt;
  }

 private:
  struct Sink : log::LineSink {
    explicit Sink(LogCapture& c) : capture(c) {}
    void write_line(std::string_view line) override {
      std::lock_guard lock(capture.mutex_);
      capture.lines_.emplace_back(line);
    }
    LogCapture& capture;
  };
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A plain blocking UDP socket on 127.0.0.1 that plays the board.
class BoardSocket {
 public:
  BoardSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int big = 8 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  ~BoardSocket() { ::close(fd_); }
  BoardSocket(const BoardSocket&) = delete;
  BoardSocket& operator=(const BoardSocket&) = delete;

  Endpoint endpoint() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return Endpoint(asio::ip::address_v4::loopback(), ntohs(addr.sin_port));
  }

  // Sends one datagram to `to`; true when the system took all of it.
  bool send_to(const Endpoint& to, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(to.port());
    const auto sent = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return sent == static_cast<ssize_t>(bytes.size());
  }

  // The next datagram within one second, or nullopt.
  std::optional<std::vector<std::uint8_t>> receive() const {
    std::vector<std::uint8_t> buffer(70000);
    const auto got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }

 private:
  int fd_ = -1;
};

// An unused loopback UDP port (free a moment ago).
inline Endpoint free_loopback_endpoint() {
  BoardSocket probe;
  return probe.endpoint();
}

// A datagram of `length` bytes whose byte i is (seed + i) mod 251.
inline std::vector<std::uint8_t> pattern(std::size_t length, unsigned seed = 0) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>((seed + i) % 251);
  return bytes;
}

template <class T>
T run_on(Runtime& rt, asio::awaitable<T> body) {
  return asio::co_spawn(rt.executor(), std::move(body), asio::use_future).get();
}

}  // namespace tarn::testing
