// The simulated board on a pseudo-terminal: the server opens the printed slave path as its
// serial port; the simulator reads commands from and writes the stream to the master end.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "boardsim/board.h"
#include "boardsim/stop_signal.h"
#include "boardsim/transport.h"

namespace tarn::boardsim {

namespace {

// What one write may carry: the size of the server's serial read buffer.
constexpr std::size_t serial_chunk = 16384;
constexpr std::chrono::milliseconds room_wait{10};

bool make_raw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

class SerialTransport final : public Transport {
 public:
  SerialTransport(int master, int slave) : master_(master), slave_(slave) {}
  ~SerialTransport() override {
    ::close(slave_);
    ::close(master_);
  }

  int command_fd() const override { return master_; }

  void take_commands(int limit, const Serve& serve) override {
    std::array<std::uint8_t, 4096> chunk;
    for (;;) {
      const ssize_t n = ::read(master_, chunk.data(), chunk.size());
      if (n <= 0) break;
      pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + n);
    }
    std::size_t used = 0;
    for (int served = 0; served < limit; ++served) {
      const std::size_t length = command_length(std::span(pending_).subspan(used));
      if (length == 0) break;
      serve(std::span<const std::uint8_t>(pending_).subspan(used, length), "serial");
      used += length;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  }

  bool can_send() const override { return true; }
  std::size_t max_payload() const override { return serial_chunk; }

  std::optional<std::size_t> send(std::span<const std::uint8_t> payload, PayloadKind) override {
    std::size_t written = 0;
    while (written < payload.size()) {
      const ssize_t n = ::write(master_, payload.data() + written, payload.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return std::nullopt;
      // The line is full: nobody reads the other end as fast as this writes.
      wait_ready(master_, POLLOUT, room_wait);
      if (stop_requested()) return std::nullopt;
    }
    return written;
  }

 private:
  int master_;
  int slave_;
  std::vector<std::uint8_t> pending_;
};

}  // namespace

tl::expected<std::unique_ptr<Transport>, SimulatorError> open_serial_transport(const Options&,
                                                                               std::ostream& out) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return tl::unexpected(SimulatorError::Pty);
  const char* path = nullptr;
  if (grantpt(master) != 0 || unlockpt(master) != 0 || (path = ptsname(master)) == nullptr) {
    ::close(master);
    return tl::unexpected(SimulatorError::Pty);
  }
  const std::string slave_path(path);
  // Holding the slave end open keeps the master from seeing a hang-up whenever no client has
  // the port open (before the first, between two). Raw at once: an echoing line would send
  // every command straight back as stream bytes.
  const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0 || !make_raw(master) || !make_raw(slave) ||
      fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
    if (slave >= 0) ::close(slave);
    ::close(master);
    return tl::unexpected(SimulatorError::Pty);
  }
  out << "serial: " << slave_path << "\n" << std::flush;
  return std::make_unique<SerialTransport>(master, slave);
}

}  // namespace tarn::boardsim
