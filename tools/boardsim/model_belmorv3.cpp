// belmorv3 events, 16-bit big-endian words: 3 header words (the sequence number, 12 bits
// each, most significant first; not read), then one block per window read, each holding one
// record per channel (a header c << 10 | label << 1, then the samples, value << 1) and one
// spare word, then the stop word as the stored footer word. As for falkenv3s the reader finds
// channels and windows from the length over window counts below the ring size, so an event
// reads windows - 1 windows.
#include "boardsim/event_words.h"
#include "boardsim/models.h"

namespace tarn::boardsim {

namespace {

constexpr unsigned header_words = 3;

std::size_t event_size(const EventShape& shape, std::size_t stop_word_size) {
  const std::size_t block_words = std::size_t{shape.channels} * (shape.samples + 1) + 1;
  return 2 * (header_words + all_windows_but_one(shape) * block_words) + stop_word_size;
}

void build(std::vector<std::uint8_t>& out, const EventShape& shape, std::uint64_t sequence,
           std::span<const std::uint8_t> stop_word) {
  out.clear();
  out.reserve(event_size(shape, stop_word.size()));
  ByteWriter put(out);
  for (unsigned i = 0; i < header_words; ++i)
    put.big_endian(sequence_digit(sequence, i, header_words));
  for (unsigned w = 0; w < all_windows_but_one(shape); ++w) {
    const unsigned label = static_cast<unsigned>((sequence + w) % shape.windows);
    for (unsigned c = 0; c < shape.channels; ++c) {
      put.big_endian(static_cast<std::uint16_t>((c << 10) | (label << 1)));
      for (unsigned s = 0; s < shape.samples; ++s) {
        put.big_endian(static_cast<std::uint16_t>(model_sample(sequence, c, w, s, 12) << 1));
      }
    }
    put.big_endian(0);
  }
  put.bytes(stop_word);
}

}  // namespace

// The channel field has two bits (bits 10-11), the window label nine (bits 1-9).
extern const EventFormat kBelmorv3Events{
    {{1, 4}, {2, 512}, {1, 4096}},
    all_windows_but_one,
    event_size,
    build,
    0,
    "3 header words; per window read (windows - 1 of them), per channel: a header "
    "(channel << 10 | label << 1) and the samples (12 bits, << 1), then one spare word. The "
    "sequence number is in samples 2-4 of channel 0's first window, 12 bits each.",
};

}  // namespace tarn::boardsim
