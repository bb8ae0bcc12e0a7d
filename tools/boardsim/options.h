// Command-line settings of the board simulator and their parsing.
// Plain values; parse_options and parse_socket_address are pure and safe from any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "boardsim/models.h"

namespace tarn::boardsim {

enum class OptionError {
  UnknownOption,
  MissingValue,
  BadNumber,
  OutOfRange,
  BadHex,
  BadAddress,
  UnknownModel,
  TooShort,
};

std::string_view message(OptionError kind);

// The kind plus the argument that caused it, so the user sees which one to fix.
struct OptionFailure {
  OptionError kind;
  std::string argument;
};

// A numeric IPv4 or IPv6 socket address ("1.2.3.4:5" or "[::1]:5").
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  std::string text() const;
};

tl::expected<SocketAddress, OptionError> parse_socket_address(std::string_view text);
SocketAddress address_of(const sockaddr* address, socklen_t length);

struct Options {
  const SimulatedModel* model = &simulated_models().front();
  SocketAddress board;                    // where commands arrive; the stream leaves from here
  std::optional<SocketAddress> receiver;  // none: the source of the latest command
  std::vector<std::uint8_t> event_stop_word{0xFA, 0xCE};  // [the model's]
  std::vector<std::uint8_t> answer_stop_word{0xCA, 0xFE};
  unsigned channels = 4;
  unsigned windows = 8;
  unsigned samples = 64;
  double rate_mb_per_s = 1.0;        // 0: as fast as the socket takes it
  std::uint64_t events_per_run = 0;  // 0: no limit
  double run_seconds = 0.0;          // 0: no limit
  double lifetime_seconds = 0.0;     // 0: until SIGINT or SIGTERM
  bool serial = false;               // a pseudo-terminal instead of the UDP socket
  bool stream_at_start = false;
  bool exit_when_done = false;
  bool verbose = false;
  bool help = false;
};

// Also checks the shape against the model's limits and that its events (or packets) are long
// enough for the server's cutting rule to end them at their stop word.
tl::expected<Options, OptionFailure> parse_options(std::span<const std::string_view> args);

EventShape shape_of(const Options& options);

// Shortest package that the server's cutting rule ends at an event stop word.
inline constexpr std::size_t min_event_length = 17;

std::string help_text();

}  // namespace tarn::boardsim
