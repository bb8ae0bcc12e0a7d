// The two ways the simulated board is reached, behind one interface so that one board model
// and one stream schedule (simulator.cpp) serve both:
// - UDP: one command per datagram; everything it sends goes in datagrams with the 16-byte
//   header of stream_format.h, to the receiver option or the source of the latest command.
// - Serial: a pseudo-terminal pair in raw mode; commands are cut from the byte stream by
//   `command_length` (board.h), and events and answers go out as plain bytes, no header.
// Not thread-safe; owned by the simulator loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "boardsim/options.h"
#include "boardsim/stream_format.h"

namespace tarn::boardsim {

enum class SimulatorError { Socket, Bind, Pty };

std::string_view message(SimulatorError kind);

class Transport {
 public:
  using Serve =
      std::function<void(std::span<const std::uint8_t> command, const std::string& source)>;

  virtual ~Transport() = default;

  // Polls readable when commands may have arrived.
  virtual int command_fd() const = 0;
  // Hands the whole commands that have arrived to `serve`, at most `limit`, without waiting.
  virtual void take_commands(int limit, const Serve& serve) = 0;
  // Whether there is somewhere to send to (UDP without --receiver: once a command came).
  virtual bool can_send() const = 0;
  // The largest payload of one `send`.
  virtual std::size_t max_payload() const = 0;
  // Sends `payload` whole, waiting for room; the bytes it put on the wire (header included),
  // or nullopt when they were lost (refused receiver, stop request while waiting).
  virtual std::optional<std::size_t> send(std::span<const std::uint8_t> payload,
                                          PayloadKind kind) = 0;
};

// Bind the board address (UDP) or open a pseudo-terminal (serial), then print the line that
// tells a client where to reach the board: "listening: <address>" or "serial: <path>".
tl::expected<std::unique_ptr<Transport>, SimulatorError> open_udp_transport(const Options& options,
                                                                            std::ostream& out);
tl::expected<std::unique_ptr<Transport>, SimulatorError> open_serial_transport(
    const Options& options, std::ostream& out);

}  // namespace tarn::boardsim
