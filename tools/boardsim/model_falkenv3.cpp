// falkenv3 events (also dunmerev2's), 16-bit big-endian words: 3 header words carrying the
// sequence number 12 bits each, most significant first, shifted left by 1; then for each
// window w and each channel c a window header (c << 9 | label << 1) followed by the samples,
// each sample_value << 1; then the stop word. The reader sees the sequence number modulo
// 4096 as sample 0 of channel 0's first window. This layout predates the other formats and
// stays as it was, byte for byte.
#include "boardsim/event_words.h"
#include "boardsim/models.h"

namespace tarn::boardsim {

namespace {

constexpr unsigned header_words = 3;

std::size_t event_size(const EventShape& shape, std::size_t stop_word_size) {
  const std::size_t records = std::size_t{shape.channels} * shape.windows;
  return 2 * (header_words + records * (shape.samples + 1)) + stop_word_size;
}

void build(std::vector<std::uint8_t>& out, const EventShape& shape, std::uint64_t sequence,
           std::span<const std::uint8_t> stop_word) {
  out.clear();
  out.reserve(event_size(shape, stop_word.size()));
  ByteWriter put(out);
  for (unsigned i = 0; i < header_words; ++i) {
    put.big_endian(static_cast<std::uint16_t>(sequence_digit(sequence, i, header_words) << 1));
  }
  for (unsigned w = 0; w < shape.windows; ++w) {
    const unsigned label = static_cast<unsigned>((sequence + w) % shape.windows);
    for (unsigned c = 0; c < shape.channels; ++c) {
      put.big_endian(static_cast<std::uint16_t>((c << 9) | (label << 1)));
      for (unsigned s = 0; s < shape.samples; ++s) {
        put.big_endian(static_cast<std::uint16_t>(sample_value(sequence, c, w, s) << 1));
      }
    }
  }
  put.bytes(stop_word);
}

}  // namespace

// The window header has two bits for the channel and eight for the window label.
extern const EventFormat kFalkenv3Events{
    {{1, 4}, {1, 256}, {1, 4096}},
    all_windows,
    event_size,
    build,
    0,
    "3 header words with the sequence number (12 bits each, << 1); per window, per channel: "
    "a window header (channel << 9 | label << 1) and the samples, each value << 1. The "
    "reader sees the sequence number modulo 4096 as sample 0 of channel 0.",
};

}  // namespace tarn::boardsim
