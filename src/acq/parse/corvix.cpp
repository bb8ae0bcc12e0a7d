// Event format of the corvix boards (corvix_dunmere and corvix_falken share it).
//
// Layout in 16-bit big-endian words. The last word of the event is not interpreted. The
// words before it are cut at every word equal to chip_stop_word (wherever it stands; the
// stop words are dropped) into chip blocks: the run before the first stop word, between two,
// and after the last. A chip block of m words is
//   n_chip_headers header words: the top 4 bits of the first name the chip, the rest is
//                                not interpreted;
//   K windows of w = n_window_headers + samples words: a header word (chip-local channel in
//                                chanmask >> chan_shift, label in windmask, no shift), the
//                                other n_window_headers - 1 header words not interpreted,
//                                then the samples (value in databitmask, no shift).
// m must be n_chip_headers + K * w (K may be 0). A window's global channel is
// chip * (channels / num_chips) + its chip-local channel; the record has `channels` slots.
// A stop word just before the last word leaves an empty final block, so the event ends with
// the last chip block and one spare word, never with a stop word and that word.
//
// Decisions on parameters and blocks that the layout leaves open:
//   - num_chips 0 (no channels per chip can be formed): InvalidParameters.
//   - w = 0 (samples and n_window_headers both 0) or w beyond 64 bits: InvalidParameters.
//   - channels above 65536: InvalidParameters, so that absurd metadata cannot make every event
//     allocate hundreds of thousands of empty lists.
//   - an empty chip block (adjacent stop words, a stop word first or last, or an event of
//     one word) has no word naming its chip: UnexpectedLength, also with n_chip_headers 0.
//   - n_window_headers 0 is read as written: the window's first word is both its header and
//     its first sample.

#include "acq/parse/parser.h"
#include "acq/parse/words.h"

namespace tarn {

namespace {

// The keys of a params mapping that this format reads, with their defaults.
constexpr ParamDefault kKeys[] = {
    {"chan_shift", 8},     {"chanmask", 768},     {"chip_stop_word", 65535},
    {"databitmask", 4095}, {"n_chip_headers", 3}, {"n_window_headers", 1},
    {"num_chips", 2},      {"windmask", 255},
};

tl::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> event,
                                            const ParamsCache& p, EventKind kind, Event& out) {
  const std::size_t n = event.size();
  if (p.num_chips == 0) return tl::unexpected(ParsingError::InvalidParameters);
  std::uint64_t w;
  if (__builtin_add_overflow(p.samples, p.n_window_headers, &w) || w == 0)
    return tl::unexpected(ParsingError::InvalidParameters);

  const std::uint64_t per_chip = p.channels / p.num_chips;
  const std::uint64_t headers = p.n_chip_headers;
  const std::uint64_t samples = p.samples;
  const std::uint64_t sample_offset = p.n_window_headers;
  const std::uint16_t stop_word = p.chip_stop_word;
  const unsigned chan_shift = p.chan_shift % 16;
  const std::uint8_t* bytes = event.data();
  const std::size_t end = n / 2 - 1;  // the last word is not interpreted

  out.reset(kind, p.channels);
  std::size_t start = 0;
  for (;;) {
    std::size_t stop = start;
    while (stop < end && word_at(bytes, stop) != stop_word) ++stop;

    const std::uint64_t m = stop - start;
    if (m == 0 || m < headers || (m - headers) % w != 0)
      return tl::unexpected(ParsingError::UnexpectedLength);
    const std::uint64_t base = static_cast<std::uint64_t>(word_at(bytes, start) >> 12) * per_chip;
    for (std::size_t at = start + headers; at < stop; at += w) {
      const std::uint16_t header = word_at(bytes, at);
      const std::uint64_t c = base + ((header & p.chanmask) >> chan_shift);
      if (c >= p.channels) return tl::unexpected(ParsingError::InvalidChannel);
      append_window(out, c, static_cast<std::uint16_t>(header & p.windmask), bytes,
                    at + sample_offset, samples, p.databitmask, 0);
    }

    if (stop == end) break;
    start = stop + 1;
  }
  return set_time_axis(out.time, out.window_labels, p.channels, p.windows, p.samples);
}

}  // namespace

extern const ModelFormat kCorvixFormat;
const ModelFormat kCorvixFormat = model_format(kKeys, &parse_into);

}  // namespace tarn
