// corvix events (corvix_dunmere and corvix_falken), 16-bit big-endian words: two chip blocks
// separated by the chip stop word 0xFFFF, then the event stop word as the last, unread word.
// A chip block is 3 header words (chip << 12 in the top bits of the first; the rest of them
// the sequence number, 12 bits each, most significant first; not read) and, per window, per
// chip-local channel, a window header (local channel << 8 | label) and the samples (12 bits).
// The reader gives each chip channels / 2 channels, so channel c is chip c / (channels / 2).
// 0xFFFF is the only word at or above 0x2000: stop words with an FF byte may occur inside.
#include "boardsim/event_words.h"
#include "boardsim/models.h"

namespace tarn::boardsim {

namespace {

constexpr unsigned chips = 2;
constexpr unsigned chip_header_words = 3;
constexpr std::uint16_t chip_stop_word = 0xFFFF;

std::size_t block_words(const EventShape& shape) {
  const std::size_t per_chip = shape.channels / chips;
  return chip_header_words + std::size_t{shape.windows} * per_chip * (shape.samples + 1);
}

std::size_t event_size(const EventShape& shape, std::size_t stop_word_size) {
  return 2 * (chips * block_words(shape) + (chips - 1)) + stop_word_size;
}

void build(std::vector<std::uint8_t>& out, const EventShape& shape, std::uint64_t sequence,
           std::span<const std::uint8_t> stop_word) {
  out.clear();
  out.reserve(event_size(shape, stop_word.size()));
  ByteWriter put(out);
  const unsigned per_chip = shape.channels / chips;
  for (unsigned chip = 0; chip < chips; ++chip) {
    if (chip > 0) put.big_endian(chip_stop_word);
    for (unsigned i = 0; i < chip_header_words; ++i) {
      const unsigned chip_bits = i == 0 ? chip << 12 : 0;
      put.big_endian(
          static_cast<std::uint16_t>(chip_bits | sequence_digit(sequence, i, chip_header_words)));
    }
    for (unsigned w = 0; w < shape.windows; ++w) {
      const unsigned label = static_cast<unsigned>((sequence + w) % shape.windows);
      for (unsigned local = 0; local < per_chip; ++local) {
        const unsigned c = chip * per_chip + local;
        put.big_endian(static_cast<std::uint16_t>((local << 8) | label));
        for (unsigned s = 0; s < shape.samples; ++s)
          put.big_endian(model_sample(sequence, c, w, s, 12));
      }
    }
  }
  put.bytes(stop_word);
}

}  // namespace

// Two chips of a two-bit local channel field each; labels have eight bits.
extern const EventFormat kCorvixEvents{
    {{2, 8, 2}, {1, 256}, {1, 4096}},
    all_windows,
    event_size,
    build,
    0,
    "two chip blocks split by the word FFFF, then the stop word; a block is 3 header words "
    "(chip << 12 in the first) and, per window, per chip-local channel, a header "
    "(local channel << 8 | label) and the samples (12 bits); channel c is on chip "
    "c / (channels / 2). The sequence number is in samples 2-4 of channel 0's first window, "
    "12 bits each. Stop words with an FF byte may occur inside an event.",
};

}  // namespace tarn::boardsim
