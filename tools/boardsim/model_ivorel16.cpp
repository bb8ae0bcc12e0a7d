// ivorel16 events: a header byte (0), then 16-bit little-endian words: per channel a record
// of a header (channel << 8 | start window), the samples of every window of the ring from the
// start window on, and a footer word (0); then the stop word as the two footer bytes. The
// start window is the sequence number modulo windows, so the w-th window read is labelled
// (sequence + w) mod windows. The reader inverts the sample bits and keeps ten: a value v is
// stored as (NOT v) & 0x3FF, which keeps every high byte at 3 or below.
#include "boardsim/event_words.h"
#include "boardsim/models.h"

namespace tarn::boardsim {

namespace {

constexpr unsigned sample_bits = 10;

std::size_t event_size(const EventShape& shape, std::size_t stop_word_size) {
  const std::size_t record_words = std::size_t{shape.windows} * shape.samples + 2;
  return 1 + 2 * shape.channels * record_words + stop_word_size;
}

void build(std::vector<std::uint8_t>& out, const EventShape& shape, std::uint64_t sequence,
           std::span<const std::uint8_t> stop_word) {
  out.clear();
  out.reserve(event_size(shape, stop_word.size()));
  ByteWriter put(out);
  const unsigned start = static_cast<unsigned>(sequence % shape.windows);
  put.byte(0);
  for (unsigned c = 0; c < shape.channels; ++c) {
    put.little_endian(static_cast<std::uint16_t>((c << 8) | start));
    for (unsigned w = 0; w < shape.windows; ++w) {
      for (unsigned s = 0; s < shape.samples; ++s) {
        put.little_endian(
            static_cast<std::uint16_t>(~model_sample(sequence, c, w, s, sample_bits) & 0x3FF));
      }
    }
    put.little_endian(0);
  }
  put.bytes(stop_word);
}

}  // namespace

// Channel and start window have eight bits each; events stay a few megabytes at most.
extern const EventFormat kIvorel16Events{
    {{1, 16}, {1, 256}, {1, 1024}},
    all_windows,
    event_size,
    build,
    0,
    "a header byte, then little-endian words: per channel a header (channel << 8 | start "
    "window, the sequence number mod windows), the samples of all windows from the start "
    "window round the ring, stored as (NOT value) & 0x3FF, and a footer word; the stop word "
    "ends it. The sequence number is in samples 2-4 of channel 0's first window, 10 bits each.",
};

}  // namespace tarn::boardsim
