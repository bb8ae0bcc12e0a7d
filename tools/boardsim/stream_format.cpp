#include "boardsim/stream_format.h"

#include <algorithm>

namespace tarn::boardsim {

namespace {

// Every generated word stays below 0x2000, so a stop word that starts with two bytes above
// 0x1F cannot appear inside an event, whatever its alignment.
constexpr unsigned header_words = 3;
constexpr unsigned bits_per_header_word = 12;

void put_word(std::uint8_t*& at, std::uint16_t word) {
  *at++ = static_cast<std::uint8_t>(word >> 8);
  *at++ = static_cast<std::uint8_t>(word & 0xFF);
}

}  // namespace

std::size_t event_size(const EventShape& shape, std::size_t stop_word_size) {
  const std::size_t records = std::size_t{shape.channels} * shape.windows;
  return 2 * (header_words + records * (shape.samples + 1)) + stop_word_size;
}

std::uint16_t sample_value(std::uint64_t sequence, unsigned channel, unsigned window, unsigned sample) {
  return static_cast<std::uint16_t>((sequence + 31u * channel + 7u * window + sample) % 4096u);
}

void build_event(std::vector<std::uint8_t>& out, const EventShape& shape, std::uint64_t sequence,
                 std::span<const std::uint8_t> stop_word) {
  out.resize(event_size(shape, stop_word.size()));
  std::uint8_t* at = out.data();
  for (unsigned i = 0; i < header_words; ++i) {
    const unsigned shift = bits_per_header_word * (header_words - 1 - i);
    put_word(at, static_cast<std::uint16_t>(((sequence >> shift) & 0xFFF) << 1));
  }
  for (unsigned w = 0; w < shape.windows; ++w) {
    const unsigned label = static_cast<unsigned>((sequence + w) % shape.windows);
    for (unsigned c = 0; c < shape.channels; ++c) {
      put_word(at, static_cast<std::uint16_t>((c << 9) | (label << 1)));
      for (unsigned s = 0; s < shape.samples; ++s) {
        put_word(at, static_cast<std::uint16_t>(sample_value(sequence, c, w, s) << 1));
      }
    }
  }
  std::copy(stop_word.begin(), stop_word.end(), at);
}

void write_datagram_header(std::span<std::uint8_t, datagram_header_size> out, std::uint32_t counter,
                           std::uint16_t payload_size, PayloadKind kind) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  out[0] = static_cast<std::uint8_t>(counter >> 24);
  out[1] = static_cast<std::uint8_t>(counter >> 16);
  out[2] = static_cast<std::uint8_t>(counter >> 8);
  out[3] = static_cast<std::uint8_t>(counter);
  out[4] = static_cast<std::uint8_t>(payload_size >> 8);
  out[5] = static_cast<std::uint8_t>(payload_size);
  out[6] = static_cast<std::uint8_t>(kind);
}

}  // namespace tarn::boardsim
