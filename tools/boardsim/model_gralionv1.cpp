// gralionv1_evalr2 events: one package of 37 16-bit big-endian words per window and channel
// (per window, per channel), each ended by the stop word, which the Gralion packager cuts as
// packets and merges back into one event by their stamps. Package words: channel, the stamp
// in two 12-bit halves (high first), the window label, then 32 sample slots (the samples,
// 12 bits each, then ordinary values that the reader does not take), then the stop word.
// The stamp of window w of event n is n * 2048 + w modulo 2^24: packets of one event lie
// within 63 of the first one, the next event's start 2048 - 63 later, beyond the packager's
// window of 1500; at the wrap of 2^24 (event 8192) the jump is larger still. The reader also
// takes the stamp as the window's timing value.
#include "boardsim/event_words.h"
#include "boardsim/models.h"

namespace tarn::boardsim {

namespace {

constexpr unsigned header_words = 4;
constexpr unsigned sample_slots = 32;  // the default package of 37 words, stop word included
constexpr std::size_t packet_body = 2 * (header_words + sample_slots);
constexpr std::uint64_t stamp_stride = 2048;

std::size_t event_size(const EventShape& shape, std::size_t stop_word_size) {
  return std::size_t{shape.channels} * shape.windows * (packet_body + stop_word_size);
}

void build(std::vector<std::uint8_t>& out, const EventShape& shape, std::uint64_t sequence,
           std::span<const std::uint8_t> stop_word) {
  out.clear();
  out.reserve(event_size(shape, stop_word.size()));
  ByteWriter put(out);
  for (unsigned w = 0; w < shape.windows; ++w) {
    const unsigned label = static_cast<unsigned>((sequence + w) % shape.windows);
    const std::uint64_t stamp = (sequence * stamp_stride + w) & 0xFFFFFF;
    for (unsigned c = 0; c < shape.channels; ++c) {
      put.big_endian(static_cast<std::uint16_t>(c));
      put.big_endian(static_cast<std::uint16_t>(stamp >> 12));
      put.big_endian(static_cast<std::uint16_t>(stamp & 0xFFF));
      put.big_endian(static_cast<std::uint16_t>(label));
      // Slots past the samples hold values too: slots 0 and 1 both zero would drop the package.
      for (unsigned s = 0; s < sample_slots; ++s)
        put.big_endian(model_sample(sequence, c, w, s, 12));
      put.bytes(stop_word);
    }
  }
}

}  // namespace

// Channel and window label have six bits each; a package has room for 32 samples.
extern const EventFormat kGralionv1Events{
    {{1, 64}, {1, 64}, {1, sample_slots}},
    all_windows,
    event_size,
    build,
    packet_body,
    "per window, per channel, one packet of 37 words ending with the stop word: channel, "
    "stamp bits 23-12, stamp bits 11-0, label, 32 sample slots (12 bits; the samples first). "
    "The stamp of window w of event n is (n * 2048 + w) mod 2^24, so the packets of an event "
    "lie within 1500 of its first. The sequence number is in samples 2-4 of channel 0's first "
    "window, 12 bits each, and is n mod 8192 in the stamp.",
};

}  // namespace tarn::boardsim
