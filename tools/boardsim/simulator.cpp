#include "boardsim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "boardsim/board.h"
#include "boardsim/models.h"
#include "boardsim/stream_format.h"

namespace tarn::boardsim {

std::string_view message(SimulatorError kind) {
  switch (kind) {
    case SimulatorError::Socket: return "cannot create a UDP socket";
    case SimulatorError::Bind: return "cannot bind the board address";
  }
  return "simulator failure";
}

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

// Pacing may fall behind when the process is descheduled; catching up is limited to this much
// debt so that a long stall is not followed by an unpaced burst.
constexpr Nanos max_pacing_debt = std::chrono::milliseconds(20);
// A datagram due this soon goes out now: waking up for every datagram at high rates would
// cost more than the rate, and the schedule itself stays exact.
constexpr Nanos send_early = std::chrono::microseconds(100);
// Bounds the work between two looks at the socket, so commands are served while streaming fast.
constexpr int max_datagrams_per_round = 64;
constexpr int max_commands_per_round = 64;

class Simulator {
 public:
  Simulator(const Options& options, int fd, std::ostream& log)
      : options_(options), fd_(fd), log_(log), board_(options.answer_stop_word),
        format_(*options.model->format), shape_(shape_of(options)), destination_(options.receiver) {
    if (options.rate_mb_per_s > 0) ns_per_byte_ = 1e3 / options.rate_mb_per_s;
  }

  Totals run() {
    const auto started = Clock::now();
    const auto lifetime_end = options_.lifetime_seconds > 0
                                  ? started + std::chrono::duration_cast<Nanos>(
                                                  std::chrono::duration<double>(options_.lifetime_seconds))
                                  : Clock::time_point::max();
    if (options_.stream_at_start) start_run(started);

    sigset_t waiting_mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &waiting_mask);
    sigdelset(&waiting_mask, SIGINT);
    sigdelset(&waiting_mask, SIGTERM);

    while (!stop_requested) {
      auto now = Clock::now();
      if (now >= lifetime_end) break;

      Clock::time_point wake = lifetime_end;
      if (streaming_ && destination_) wake = std::min(wake, next_send_ - send_early);
      if (streaming_ && run_end_ && !current_) wake = std::min(wake, *run_end_);
      pollfd pfd{fd_, POLLIN, 0};
      timespec timeout{};
      timespec* timeout_ptr = nullptr;
      if (wake != Clock::time_point::max()) {
        const auto wait = std::max(Nanos(0), wake - now);
        timeout.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
        timeout_ptr = &timeout;
      }
      const int ready = ppoll(&pfd, 1, timeout_ptr, &waiting_mask);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) serve_commands(Clock::now());
      if (send_due(Clock::now())) break;
    }
    return totals_;
  }

 private:
  void start_run(Clock::time_point now) {
    if (!streaming_) {
      streaming_ = true;
      run_events_ = 0;
      run_started_.reset();
      run_end_.reset();
      next_send_ = now;
    }
    stop_at_boundary_ = false;
    if (destination_) begin_pacing(now);
  }

  // The run's clock starts with its first datagram: with --start and no receiver, that is
  // when the first command tells where to send.
  void begin_pacing(Clock::time_point now) {
    if (run_started_) return;
    run_started_ = now;
    next_send_ = now;
    if (options_.run_seconds > 0) {
      run_end_ = now + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(options_.run_seconds));
    }
  }

  void serve_commands(Clock::time_point now) {
    std::array<std::uint8_t, 65536> buffer;
    for (int i = 0; i < max_commands_per_round; ++i) {
      sockaddr_storage source{};
      socklen_t source_length = sizeof source;
      const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&source), &source_length);
      if (n < 0) return;
      if (!options_.receiver) destination_ = address_of(reinterpret_cast<sockaddr*>(&source), source_length);

      const std::span<const std::uint8_t> command(buffer.data(), static_cast<std::size_t>(n));
      auto outcome = board_.handle(command, StreamStatus{streaming_, totals_.events});
      if (options_.verbose) {
        log_command(command, outcome.kind, address_of(reinterpret_cast<sockaddr*>(&source), source_length));
      }
      switch (outcome.kind) {
        case CommandKind::Read: ++totals_.reads; break;
        case CommandKind::Write: ++totals_.writes; break;
        case CommandKind::Ignored: ++totals_.ignored; break;
      }
      if (outcome.answer) {
        pending_answers_.push_back(std::move(*outcome.answer));
        if (!current_) flush_answers();
      }
      if (outcome.run) {
        if (*outcome.run) {
          start_run(now);
        } else if (streaming_) {
          stop_at_boundary_ = true;
        }
      }
      if (streaming_ && destination_) begin_pacing(now);
    }
  }

  void log_command(std::span<const std::uint8_t> command, CommandKind kind, const SocketAddress& source) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < std::min<std::size_t>(command.size(), 64); ++i) {
      hex += digits[command[i] >> 4];
      hex += digits[command[i] & 15];
    }
    if (command.size() > 64) hex += "...";
    const char* name = kind == CommandKind::Read ? "read" : kind == CommandKind::Write ? "write" : "ignored";
    log_ << "tarn-boardsim: " << name << " " << hex << " from " << source.text() << "\n" << std::flush;
  }

  // Answers wait for the end of the event being sent: inside an event the packager would
  // take them for event bytes.
  void flush_answers() {
    while (!pending_answers_.empty() && destination_) {
      send_datagram(pending_answers_.front(), PayloadKind::Answer);
      pending_answers_.pop_front();
    }
  }

  // Returns true when the simulator should exit.
  bool send_due(Clock::time_point now) {
    if (!streaming_ || !destination_) return false;
    for (int sent = 0; sent < max_datagrams_per_round; ++sent) {
      if (!current_ && run_finished(now)) {
        streaming_ = false;
        stop_at_boundary_ = false;
        return options_.exit_when_done && !stopped_by_command_;
      }
      if (ns_per_byte_ > 0 && next_send_ > now + send_early) break;
      // The next event is made only when its first datagram is due, so that answers are
      // not held back behind an event that has not started.
      if (!current_) {
        format_.build(event_, shape_, next_sequence_++, options_.event_stop_word);
        current_ = true;
        offset_ = 0;
      }

      const std::size_t size = std::min(max_payload_size, event_.size() - offset_);
      send_datagram(std::span(event_).subspan(offset_, size), PayloadKind::EventData);
      offset_ += size;
      if (ns_per_byte_ > 0) {
        next_send_ = std::max(next_send_, now - max_pacing_debt) +
                     Nanos(static_cast<std::int64_t>(ns_per_byte_ * static_cast<double>(size)));
      }
      if (offset_ == event_.size()) {
        current_ = false;
        ++run_events_;
        ++totals_.events;
        flush_answers();
      }
    }
    return false;
  }

  bool run_finished(Clock::time_point now) {
    stopped_by_command_ = stop_at_boundary_;
    if (stop_at_boundary_) return true;
    if (options_.events_per_run > 0 && run_events_ >= options_.events_per_run) return true;
    return run_end_ && now >= *run_end_;
  }

  void send_datagram(std::span<const std::uint8_t> payload, PayloadKind kind) {
    std::array<std::uint8_t, datagram_header_size> header;
    write_datagram_header(header, static_cast<std::uint32_t>(totals_.datagrams),
                          static_cast<std::uint16_t>(payload.size()), kind);
    iovec parts[2] = {{header.data(), header.size()},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_name = &destination_->storage;
    msg.msg_namelen = destination_->length;
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    for (;;) {
      const ssize_t n = sendmsg(fd_, &msg, 0);
      if (n >= 0) {
        ++totals_.datagrams;
        totals_.bytes += static_cast<std::uint64_t>(n);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == ENOBUFS) {
        // The send buffer is full; wait for room rather than drop what the run promised.
        pollfd pfd{fd_, POLLOUT, 0};
        poll(&pfd, 1, 10);
        if (stop_requested) return;
        continue;
      }
      // A refused or unreachable receiver loses this datagram, as with a real board.
      ++totals_.send_errors;
      ++totals_.datagrams;
      return;
    }
  }

  const Options& options_;
  int fd_;
  std::ostream& log_;
  Board board_;
  const EventFormat& format_;
  EventShape shape_;
  std::optional<SocketAddress> destination_;
  double ns_per_byte_ = 0;

  bool streaming_ = false;
  bool stop_at_boundary_ = false;
  bool stopped_by_command_ = false;
  std::optional<Clock::time_point> run_started_;
  std::optional<Clock::time_point> run_end_;
  Clock::time_point next_send_{};
  std::uint64_t run_events_ = 0;
  std::uint64_t next_sequence_ = 0;

  std::vector<std::uint8_t> event_;
  bool current_ = false;
  std::size_t offset_ = 0;
  std::deque<std::vector<std::uint8_t>> pending_answers_;
  Totals totals_;
};

}  // namespace

tl::expected<Totals, SimulatorError> run_simulator(const Options& options, std::ostream& out, std::ostream& log) {
  const int fd = socket(options.board.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(SimulatorError::Socket);
  // Room for bursts at high rates; the kernel caps it at its own maximum.
  const int send_buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&options.board.storage), options.board.length) != 0) {
    close(fd);
    return tl::unexpected(SimulatorError::Bind);
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  out << "listening: " << address_of(reinterpret_cast<sockaddr*>(&bound), bound_length).text() << "\n" << std::flush;

  // Signals are blocked except while waiting in ppoll, so a stop request cannot slip in
  // between the check and the wait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // The default timer slack of 50 us would blur the pacing of fast streams.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);

  Simulator simulator(options, fd, log);
  const Totals totals = simulator.run();
  close(fd);
  return totals;
}

}  // namespace tarn::boardsim
