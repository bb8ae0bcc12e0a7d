// The simulated board's command language and register file: decodes one command and says what
// the board does about it. Not thread-safe; owned by the simulator loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarn::boardsim {

enum class CommandKind { Read, Write, Ignored };

// What the stream is doing, as the status registers report it.
struct StreamStatus {
  bool streaming = false;
  std::uint64_t events_sent = 0;
};

struct CommandOutcome {
  CommandKind kind = CommandKind::Ignored;
  std::optional<std::vector<std::uint8_t>> answer;
  std::optional<bool> run;  // set when the command starts (true) or stops (false) streaming
};

// Where a byte stream (a serial line) holds its commands: the length of the command at the
// start of `stream` (4 for a read or write, 1 for a byte that starts no command, which is
// skipped), or 0 when more bytes are needed.
std::size_t command_length(std::span<const std::uint8_t> stream);

class Board {
 public:
  explicit Board(std::vector<std::uint8_t> answer_stop_word);

  CommandOutcome handle(std::span<const std::uint8_t> command, const StreamStatus& status);

 private:
  std::vector<std::uint8_t> answer_stop_word_;
  std::array<std::uint16_t, 256> registers_{};
};

}  // namespace tarn::boardsim
