#include "connection/serial_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarn::serial_port {

namespace {

// The rates with a B-constant on Linux.
constexpr std::pair<std::uint32_t, speed_t> kStandardSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

tl::expected<void, int> failed() { return tl::unexpected(errno); }

// The kernel's termios with explicit speeds (TCGETS2/TCSETS2). Its header declares a struct
// termios of its own that clashes with <termios.h>, so the layout and the two flags it needs
// are written out here; they are part of the kernel's stable interface.
struct termios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
static_assert(sizeof(termios2) == 44);
constexpr tcflag_t kBother = 0010000;  // the speed is in c_ispeed / c_ospeed
constexpr int kInputSpeedShift = 16;   // where the input speed's flags sit in c_cflag

// A rate with no B-constant.
tl::expected<void, int> set_arbitrary_speed(int fd, std::uint32_t baud_rate) {
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return failed();
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << kInputSpeedShift));
  tio.c_cflag |= kBother | (kBother << kInputSpeedShift);
  tio.c_ispeed = baud_rate;
  tio.c_ospeed = baud_rate;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return failed();
  return {};
}

tl::expected<void, int> set_line(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return failed();
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads return what is there at once; the descriptor is non-blocking anyway.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return failed();
  return {};
}

}  // namespace

tl::expected<int, int> open(const std::string& path, std::uint32_t baud_rate) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno);
  auto setup = [&]() -> tl::expected<void, int> {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
      return tl::unexpected(errno == EWOULDBLOCK ? EBUSY : errno);
    if (::ioctl(fd, TIOCEXCL) != 0) return failed();
    return set_line(fd).and_then([&] { return set_speed(fd, baud_rate); });
  };
  if (auto done = setup(); !done) {
    ::close(fd);
    return tl::unexpected(done.error());
  }
  return fd;
}

void close(int fd) {
  // The exclusive flag belongs to the tty, not to this descriptor: without this a port that
  // another descriptor keeps open (the far end of a pseudo-terminal) would stay claimed.
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);
}

tl::expected<void, int> set_speed(int fd, std::uint32_t baud_rate) {
  if (baud_rate == 0) return tl::unexpected(EINVAL);
  for (const auto& [rate, constant] : kStandardSpeeds) {
    if (rate != baud_rate) continue;
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return failed();
    if (::cfsetispeed(&tio, constant) != 0 || ::cfsetospeed(&tio, constant) != 0) return failed();
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return failed();
    return {};
  }
  return set_arbitrary_speed(fd, baud_rate);
}

tl::expected<void, int> set_rts_cts(int fd, bool enabled) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return failed();
  if (enabled) {
    tio.c_cflag |= CRTSCTS;
  } else {
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return failed();
  return {};
}

tl::expected<void, int> flush(int fd, Queue queue) {
  if (::tcflush(fd, queue == Queue::Input ? TCIFLUSH : TCOFLUSH) != 0) return failed();
  return {};
}

}  // namespace tarn::serial_port
