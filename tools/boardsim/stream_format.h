// Byte layout of what the simulated board sends: falkenv3 events that carry their sequence
// number, register-read answers and the 16-byte datagram header. Pure functions; safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn::boardsim {

inline constexpr std::size_t datagram_header_size = 16;
inline constexpr std::size_t max_datagram_size = 1500;
inline constexpr std::size_t max_payload_size = max_datagram_size - datagram_header_size;

enum class PayloadKind : std::uint8_t { EventData = 0, Answer = 1 };

struct EventShape {
  unsigned channels;
  unsigned windows;
  unsigned samples;
};

std::size_t event_size(const EventShape& shape, std::size_t stop_word_size);

// Replaces the contents of `out` with event number `sequence`, stop word included.
void build_event(std::vector<std::uint8_t>& out, const EventShape& shape, std::uint64_t sequence,
                 std::span<const std::uint8_t> stop_word);

// Sample value (12 bits) of sample s in window w of channel c; a checker recomputes it.
std::uint16_t sample_value(std::uint64_t sequence, unsigned channel, unsigned window, unsigned sample);

void write_datagram_header(std::span<std::uint8_t, datagram_header_size> out, std::uint32_t counter,
                           std::uint16_t payload_size, PayloadKind kind);

}  // namespace tarn::boardsim
