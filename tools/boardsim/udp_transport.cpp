// The simulated board on a UDP socket: one command per datagram, every payload in a datagram
// of its own behind the 16-byte header.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "boardsim/stop_signal.h"
#include "boardsim/transport.h"

namespace tarn::boardsim {

namespace {

// Bounds one wait for room in the send buffer, so a stop request is seen soon.
constexpr std::chrono::milliseconds room_wait{10};

class UdpTransport final : public Transport {
 public:
  UdpTransport(int fd, std::optional<SocketAddress> receiver)
      : fd_(fd), destination_(std::move(receiver)) {
    fixed_destination_ = destination_.has_value();
  }
  ~UdpTransport() override { ::close(fd_); }

  int command_fd() const override { return fd_; }

  void take_commands(int limit, const Serve& serve) override {
    for (int i = 0; i < limit; ++i) {
      sockaddr_storage source{};
      socklen_t source_length = sizeof source;
      const ssize_t n = recvfrom(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&source), &source_length);
      if (n < 0) return;
      const SocketAddress from = address_of(reinterpret_cast<sockaddr*>(&source), source_length);
      if (!fixed_destination_) destination_ = from;
      serve(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)),
            from.text());
    }
  }

  bool can_send() const override { return destination_.has_value(); }
  std::size_t max_payload() const override { return max_payload_size; }

  std::optional<std::size_t> send(std::span<const std::uint8_t> payload,
                                  PayloadKind kind) override {
    std::array<std::uint8_t, datagram_header_size> header;
    write_datagram_header(header, counter_++, static_cast<std::uint16_t>(payload.size()), kind);
    iovec parts[2] = {{header.data(), header.size()},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_name = &destination_->storage;
    msg.msg_namelen = destination_->length;
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    for (;;) {
      const ssize_t n = sendmsg(fd_, &msg, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == ENOBUFS) {
        // The send buffer is full; wait for room rather than drop what the run promised.
        wait_ready(fd_, POLLOUT, room_wait);
        if (stop_requested()) return std::nullopt;
        continue;
      }
      // A refused or unreachable receiver loses this datagram, as with a real board.
      return std::nullopt;
    }
  }

 private:
  int fd_;
  std::optional<SocketAddress> destination_;
  bool fixed_destination_ = false;
  std::uint32_t counter_ = 0;  // every datagram counts, lost ones too
  std::array<std::uint8_t, 65536> buffer_;
};

}  // namespace

std::string_view message(SimulatorError kind) {
  switch (kind) {
    case SimulatorError::Socket: return "cannot create a UDP socket";
    case SimulatorError::Bind: return "cannot bind the board address";
    case SimulatorError::Pty: return "cannot open a pseudo-terminal";
  }
  return "simulator failure";
}

tl::expected<std::unique_ptr<Transport>, SimulatorError> open_udp_transport(const Options& options,
                                                                            std::ostream& out) {
  const int fd = socket(options.board.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(SimulatorError::Socket);
  // Room for bursts at high rates; the kernel caps it at its own maximum.
  const int send_buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&options.board.storage), options.board.length) !=
      0) {
    close(fd);
    return tl::unexpected(SimulatorError::Bind);
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  out << "listening: " << address_of(reinterpret_cast<sockaddr*>(&bound), bound_length).text()
      << "\n"
      << std::flush;
  return std::make_unique<UdpTransport>(fd, options.receiver);
}

}  // namespace tarn::boardsim
