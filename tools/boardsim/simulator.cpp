#include "boardsim/simulator.h"

#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "boardsim/board.h"
#include "boardsim/models.h"
#include "boardsim/stop_signal.h"
#include "boardsim/stream_format.h"
#include "boardsim/transport.h"

namespace tarn::boardsim {

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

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
  Simulator(const Options& options, Transport& transport, std::ostream& log)
      : options_(options),
        transport_(transport),
        log_(log),
        board_(options.answer_stop_word),
        format_(*options.model->format),
        shape_(shape_of(options)) {
    if (options.rate_mb_per_s > 0) ns_per_byte_ = 1e3 / options.rate_mb_per_s;
  }

  Totals run() {
    const auto started = Clock::now();
    const auto lifetime_end =
        options_.lifetime_seconds > 0
            ? started + std::chrono::duration_cast<Nanos>(
                            std::chrono::duration<double>(options_.lifetime_seconds))
            : Clock::time_point::max();
    if (options_.stream_at_start) start_run(started);

    while (!stop_requested()) {
      auto now = Clock::now();
      if (now >= lifetime_end) break;

      Clock::time_point wake = lifetime_end;
      if (streaming_ && transport_.can_send()) wake = std::min(wake, next_send_ - send_early);
      if (streaming_ && run_end_ && !current_) wake = std::min(wake, *run_end_);
      std::optional<Nanos> wait;
      if (wake != Clock::time_point::max()) wait = std::max(Nanos(0), wake - now);
      if (wait_ready(transport_.command_fd(), POLLIN, wait) != 0) serve_commands(Clock::now());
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
    if (transport_.can_send()) begin_pacing(now);
  }

  // The run's clock starts with its first datagram: with --start and no receiver, that is
  // when the first command tells where to send.
  void begin_pacing(Clock::time_point now) {
    if (run_started_) return;
    run_started_ = now;
    next_send_ = now;
    if (options_.run_seconds > 0) {
      run_end_ = now + std::chrono::duration_cast<Nanos>(
                           std::chrono::duration<double>(options_.run_seconds));
    }
  }

  void serve_commands(Clock::time_point now) {
    transport_.take_commands(max_commands_per_round, [&](std::span<const std::uint8_t> command,
                                                         const std::string& source) {
      auto outcome = board_.handle(command, StreamStatus{streaming_, totals_.events});
      if (options_.verbose) log_command(command, outcome.kind, source);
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
      if (streaming_ && transport_.can_send()) begin_pacing(now);
    });
  }

  void log_command(std::span<const std::uint8_t> command, CommandKind kind,
                   const std::string& source) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < std::min<std::size_t>(command.size(), 64); ++i) {
      hex += digits[command[i] >> 4];
      hex += digits[command[i] & 15];
    }
    if (command.size() > 64) hex += "...";
    const char* name = kind == CommandKind::Read    ? "read"
                       : kind == CommandKind::Write ? "write"
                                                    : "ignored";
    log_ << "tarn-boardsim: " << name << " " << hex << " from " << source << "\n" << std::flush;
  }

  // Answers wait for the end of the event being sent: inside an event the packager would
  // take them for event bytes.
  void flush_answers() {
    while (!pending_answers_.empty() && transport_.can_send()) {
      send_payload(pending_answers_.front(), PayloadKind::Answer);
      pending_answers_.pop_front();
    }
  }

  // Returns true when the simulator should exit.
  bool send_due(Clock::time_point now) {
    if (!streaming_ || !transport_.can_send()) return false;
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

      const std::size_t size = std::min(transport_.max_payload(), event_.size() - offset_);
      send_payload(std::span(event_).subspan(offset_, size), PayloadKind::EventData);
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

  void send_payload(std::span<const std::uint8_t> payload, PayloadKind kind) {
    ++totals_.datagrams;
    if (const auto sent = transport_.send(payload, kind)) {
      totals_.bytes += *sent;
    } else {
      ++totals_.send_errors;
    }
  }

  const Options& options_;
  Transport& transport_;
  std::ostream& log_;
  Board board_;
  const EventFormat& format_;
  EventShape shape_;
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

tl::expected<Totals, SimulatorError> run_simulator(const Options& options, std::ostream& out,
                                                   std::ostream& log) {
  auto transport =
      options.serial ? open_serial_transport(options, out) : open_udp_transport(options, out);
  if (!transport) return tl::unexpected(transport.error());
  install_stop_handling();
  // The default timer slack of 50 us would blur the pacing of fast streams.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);

  Simulator simulator(options, **transport, log);
  return simulator.run();
}

}  // namespace tarn::boardsim
