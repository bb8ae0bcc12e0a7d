// jastel96 events: six chip blocks, then the stop word as the two event footer bytes. A chip
// block is the chip byte, then per chip-local channel a record of 16-bit little-endian words
// (a header local channel << 8 | start window, the samples of every window from the start
// window round the ring, and a footer word 0), then three footer bytes (0). Channel c is on
// chip c / (channels / 6). As for ivorel16 the start window is the sequence number modulo
// windows and a value v is stored as (NOT v) & 0x3FF.
#include "boardsim/event_words.h"
#include "boardsim/models.h"

namespace tarn::boardsim {

namespace {

constexpr unsigned chips = 6;
constexpr unsigned sample_bits = 10;
constexpr unsigned chip_footer_bytes = 3;

std::size_t event_size(const EventShape& shape, std::size_t stop_word_size) {
  const std::size_t record_words = std::size_t{shape.windows} * shape.samples + 2;
  const std::size_t block = 1 + chip_footer_bytes + 2 * (shape.channels / chips) * record_words;
  return chips * block + stop_word_size;
}

void build(std::vector<std::uint8_t>& out, const EventShape& shape, std::uint64_t sequence,
           std::span<const std::uint8_t> stop_word) {
  out.clear();
  out.reserve(event_size(shape, stop_word.size()));
  ByteWriter put(out);
  const unsigned per_chip = shape.channels / chips;
  const unsigned start = static_cast<unsigned>(sequence % shape.windows);
  for (unsigned chip = 0; chip < chips; ++chip) {
    put.byte(static_cast<std::uint8_t>(chip));
    for (unsigned local = 0; local < per_chip; ++local) {
      const unsigned c = chip * per_chip + local;
      put.little_endian(static_cast<std::uint16_t>((local << 8) | start));
      for (unsigned w = 0; w < shape.windows; ++w) {
        for (unsigned s = 0; s < shape.samples; ++s) {
          put.little_endian(
              static_cast<std::uint16_t>(~model_sample(sequence, c, w, s, sample_bits) & 0x3FF));
        }
      }
      put.little_endian(0);
    }
    put.zeros(chip_footer_bytes);
  }
  put.bytes(stop_word);
}

}  // namespace

// Six chips; the record has 96 channel slots. Events stay a few megabytes at most.
extern const EventFormat kJastel96Events{
    {{6, 96, 6}, {1, 256}, {1, 256}},
    all_windows,
    event_size,
    build,
    0,
    "six chip blocks of the chip byte, per chip-local channel a little-endian record (header "
    "local channel << 8 | start window, the samples of all windows from the start window, "
    "stored as (NOT value) & 0x3FF, a footer word) and 3 footer bytes; the stop word ends it. "
    "Channel c is on chip c / (channels / 6). The sequence number is in samples 2-4 of "
    "channel 0's first window, 10 bits each.",
};

}  // namespace tarn::boardsim
