// hestra events, 16-bit big-endian words taken whole by the reader: per window, per chip
// (four channels each), one chunk of 7 header words (the chip index, then the sequence
// number in 12-bit digits, most significant first, then zeros), four window records (label,
// chip-local channel, the samples, 12 bits each), a footer word and one more word, which in
// the event's last chunk is the stop word. All words stay below 0x2000.
#include "boardsim/event_words.h"
#include "boardsim/models.h"

namespace tarn::boardsim {

namespace {

constexpr unsigned channels_per_chip = 4;
constexpr unsigned header_words = 7;
constexpr unsigned sequence_words = 3;

std::size_t chunk_size(const EventShape& shape) {
  return 2 * (header_words + channels_per_chip * (2 + std::size_t{shape.samples}) + 2);
}

std::size_t event_size(const EventShape& shape, std::size_t stop_word_size) {
  const std::size_t chunks = std::size_t{shape.windows} * (shape.channels / channels_per_chip);
  return chunks * chunk_size(shape) - 2 + stop_word_size;
}

void build(std::vector<std::uint8_t>& out, const EventShape& shape, std::uint64_t sequence,
           std::span<const std::uint8_t> stop_word) {
  out.clear();
  out.reserve(event_size(shape, stop_word.size()));
  ByteWriter put(out);
  const unsigned chips = shape.channels / channels_per_chip;
  for (unsigned w = 0; w < shape.windows; ++w) {
    const unsigned label = static_cast<unsigned>((sequence + w) % shape.windows);
    for (unsigned chip = 0; chip < chips; ++chip) {
      put.big_endian(static_cast<std::uint16_t>(chip));
      for (unsigned i = 1; i < header_words; ++i) {
        put.big_endian(i <= sequence_words ? sequence_digit(sequence, i - 1, sequence_words) : 0);
      }
      for (unsigned local = 0; local < channels_per_chip; ++local) {
        const unsigned c = chip * channels_per_chip + local;
        put.big_endian(static_cast<std::uint16_t>(label));
        put.big_endian(static_cast<std::uint16_t>(local));
        for (unsigned s = 0; s < shape.samples; ++s)
          put.big_endian(model_sample(sequence, c, w, s, 12));
      }
      put.big_endian(0);  // footer
      if (w + 1 == shape.windows && chip + 1 == chips) {
        put.bytes(stop_word);
      } else {
        put.big_endian(0);
      }
    }
  }
}

}  // namespace

// Chips of four channels; labels and samples are taken whole, kept below 0x2000.
extern const EventFormat kHestraEvents{
    {{4, 16, 4}, {1, 256}, {1, 1024}},
    all_windows,
    event_size,
    build,
    0,
    "per window, per chip of four channels, a chunk of 7 header words (chip index first), "
    "four window records (label, chip-local channel, samples of 12 bits), a footer word and "
    "a last word, which is the stop word in the event's last chunk. The sequence number is in "
    "samples 2-4 of channel 0's first window, 12 bits each.",
};

}  // namespace tarn::boardsim
