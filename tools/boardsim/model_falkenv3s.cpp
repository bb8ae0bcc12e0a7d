// falkenv3s events, 16-bit big-endian words: 3 header words (the sequence number, 12 bits
// each, most significant first; not read), then one block per window read, each holding one
// record per channel (a header c << 8 | label, then the samples, 12-bit values), then the
// stop word as the one footer word. The reader finds channels and windows from the event
// length, over window counts below the ring size only: an event reads windows - 1 windows,
// and with every channel in every block the length table's first pair is this shape.
#include "boardsim/event_words.h"
#include "boardsim/models.h"

namespace tarn::boardsim {

namespace {

constexpr unsigned header_words = 3;

std::size_t event_size(const EventShape& shape, std::size_t stop_word_size) {
  const std::size_t records = std::size_t{shape.channels} * all_windows_but_one(shape);
  return 2 * (header_words + records * (shape.samples + 1)) + stop_word_size;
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
      put.big_endian(static_cast<std::uint16_t>((c << 8) | label));
      for (unsigned s = 0; s < shape.samples; ++s)
        put.big_endian(model_sample(sequence, c, w, s, 12));
    }
  }
  put.bytes(stop_word);
}

}  // namespace

// The channel field has two bits (mask 0x3FF, shift 8), the window label eight.
extern const EventFormat kFalkenv3sEvents{
    {{1, 4}, {2, 256}, {1, 4096}},
    all_windows_but_one,
    event_size,
    build,
    0,
    "3 header words; per window read (windows - 1 of them), per channel: a header "
    "(channel << 8 | label) and the samples (12 bits). The sequence number is in samples 2-4 "
    "of channel 0's first window, 12 bits each.",
};

}  // namespace tarn::boardsim
