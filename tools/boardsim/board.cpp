/*
 * Frames four-byte register commands and carries them out on a table of 16-bit values. A caller
 * cuts a command with command_length, then passes it to handle with the current stream status.
 * Starting or stopping is only reported in the outcome's run, so the caller must act on it.
 */
#include "boardsim/board.h"

namespace tarn::boardsim {

namespace {

constexpr std::uint8_t read_opcode = 0xAD;
constexpr std::uint8_t write_opcode = 0xAE;
constexpr std::uint8_t run_register = 0x00;
constexpr std::uint8_t events_high_register = 0x01;
constexpr std::uint8_t events_low_register = 0x02;

constexpr std::size_t command_size = 4;

}  // namespace

std::size_t command_length(std::span<const std::uint8_t> stream) {
  if (stream.empty()) return 0;
  if (stream[0] != read_opcode && stream[0] != write_opcode) return 1;
  return stream.size() >= command_size ? command_size : 0;
}

Board::Board(std::vector<std::uint8_t> answer_stop_word)
    : answer_stop_word_(std::move(answer_stop_word)) {
  // Both bytes of a start value equal the register's index: register 0x12 reads 0x1212, and 0xFF
  // gives 0xFFFF, which still fits.
  for (unsigned r = 0; r < registers_.size(); ++r)
    registers_[r] = static_cast<std::uint16_t>(0x0101u * r);
}

CommandOutcome Board::handle(std::span<const std::uint8_t> command, const StreamStatus& status) {
  CommandOutcome outcome;
  if (command.size() < 4) return outcome;
  const std::uint8_t reg = command[1];

  if (command[0] == read_opcode) {
    std::uint16_t value = registers_[reg];
    if (reg == run_register) value = status.streaming ? 1 : 0;
    // The count is split over two registers: 0x12345 reads as 0x0001 here and 0x2345 below. Bits
    // above 32 are lost.
    if (reg == events_high_register) value = static_cast<std::uint16_t>(status.events_sent >> 16);
    if (reg == events_low_register) value = static_cast<std::uint16_t>(status.events_sent);
    std::vector<std::uint8_t> answer{read_opcode,
                                     reg,
                                     static_cast<std::uint8_t>(value >> 8),
                                     static_cast<std::uint8_t>(value),
                                     command[2],
                                     command[3]};
    answer.insert(answer.end(), answer_stop_word_.begin(), answer_stop_word_.end());
    outcome.kind = CommandKind::Read;
    outcome.answer = std::move(answer);
    return outcome;
  }

  if (command[0] == write_opcode) {
    const auto value = static_cast<std::uint16_t>((command[2] << 8) | command[3]);
    outcome.kind = CommandKind::Write;
    if (reg == run_register) {
      // Any value but 1 means stop. The register itself is not stored, since reads take it from
      // the status.
      outcome.run = value == 1;
    } else if (reg != events_high_register && reg != events_low_register) {
      // Writes to the two count registers change nothing but still report Write.
      registers_[reg] = value;
    }
  }
  return outcome;
}

}  // namespace tarn::boardsim
