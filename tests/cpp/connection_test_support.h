// Helpers shared by the link and connection-worker tests: a loopback "board" socket and a way to
// run a coroutine to completion.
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

#include "log_capture.h"
#include "runtime/runtime.h"

namespace tarn::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Endpoint = asio::ip::udp::endpoint;

// A plain blocking UDP socket on 127.0.0.1 that plays the board.
class BoardSocket {
 public:
  // On `port` of the loopback address (0: one the system picks).
  explicit BoardSocket(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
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
