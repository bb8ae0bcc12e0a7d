// udp_min_receiver: the least a host can do with a board's UDP stream, as the yardstick for
// the server's recording rate. It binds one socket, takes datagrams in batches with recvmmsg
// and appends each datagram whole (board header included, so the file can be split again)
// with one writev per batch. Nothing is parsed, copied or queued.
//
//   udp_min_receiver --bind 127.0.0.1:0 --output FILE [--seconds S] [--receive-buffer BYTES]
//
// Prints "listening: ADDR:PORT" once bound and "receive_buffer: N bytes" (what the kernel
// granted); on SIGTERM, SIGINT or after S seconds it prints "datagrams: N" and "bytes: N".
// Single-threaded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Same request as the server's UDP link makes, so both start from the same kernel buffer.
constexpr int kDefaultReceiveBuffer = 32 * 1024 * 1024;
constexpr std::size_t kBatch = 64;
constexpr std::size_t kSlot = 2048;  // a board datagram is at most 1500 bytes

volatile sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }

struct Settings {
  std::string bind = "127.0.0.1:0";
  std::string output;
  double seconds = 3600.0;
  int receive_buffer = kDefaultReceiveBuffer;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "udp_min_receiver: %s\nusage: udp_min_receiver --bind HOST:PORT --output FILE "
               "[--seconds S] [--receive-buffer BYTES]\n",
               why);
  std::exit(2);
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("option without a value");
    const char* value = argv[++i];
    if (arg == "--bind") {
      s.bind = value;
    } else if (arg == "--output") {
      s.output = value;
    } else if (arg == "--seconds") {
      s.seconds = std::strtod(value, nullptr);
    } else if (arg == "--receive-buffer") {
      s.receive_buffer = std::atoi(value);
    } else {
      usage("unknown option");
    }
  }
  if (s.output.empty()) usage("--output is required");
  if (s.seconds <= 0) usage("--seconds must be positive");
  return s;
}

bool parse_ipv4(const std::string& text, sockaddr_in& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

bool write_all(int fd, iovec* parts, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write leaves the rest of the batch to go out in the next call.
    while (count > 0 && static_cast<std::size_t>(n) >= parts->iov_len) {
      n -= static_cast<ssize_t>(parts->iov_len);
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + n;
      parts->iov_len -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);

  sockaddr_in address{};
  if (!parse_ipv4(settings.bind, address)) usage("--bind wants a numeric IPv4 HOST:PORT");
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    std::perror("socket");
    return 1;
  }
  // The forced variant passes the system's ceiling but needs privileges, as in the server.
  int wanted = settings.receive_buffer;
  if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0) {
    (void)::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  }
  if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  int granted = 0;
  socklen_t granted_length = sizeof granted;
  ::getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &granted, &granted_length);

  const int out = ::open(settings.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::perror("open");
    return 1;
  }

  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  std::printf("listening: %s:%u\nreceive_buffer: %d bytes\n", text, ntohs(address.sin_port),
              granted);
  std::fflush(stdout);

  std::vector<char> storage(kBatch * kSlot);
  std::vector<iovec> slots(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  std::vector<iovec> pieces(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    slots[i] = iovec{storage.data() + i * kSlot, kSlot};
    messages[i].msg_hdr.msg_iov = &slots[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }

  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  int status = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(settings.seconds);
  while (!stop_requested && std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{sock, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, 100);
    if (ready <= 0) continue;  // timeout or a signal: look at the clock and the flag again
    for (;;) {
      const int got = ::recvmmsg(sock, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      for (int i = 0; i < got; ++i) {
        pieces[i] = iovec{slots[i].iov_base, messages[i].msg_len};
        bytes += messages[i].msg_len;
      }
      datagrams += static_cast<std::uint64_t>(got);
      if (!write_all(out, pieces.data(), got)) {
        std::perror("write");
        status = 1;
        stop_requested = 1;
        break;
      }
      if (static_cast<std::size_t>(got) < kBatch) break;
    }
  }
  ::close(out);
  ::close(sock);
  std::printf("datagrams: %llu\nbytes: %llu\n", static_cast<unsigned long long>(datagrams),
              static_cast<unsigned long long>(bytes));
  return status;
}
