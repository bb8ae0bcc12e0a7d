// Event format of the hestra board.
//
// Layout in 16-bit big-endian words: the board is read out chip by chip, each chip giving a
// chunk of C = 2 * (h + 4 * w + f + 1) bytes, with h = n_event_headers,
// w = n_window_headers + samples and f = n_footer_words:
//   word 0                  chip index (all 16 bits)
//   words 1 to h - 1        rest of the chip header, not interpreted
//   4 * w + f - 1 words     window region: window records of w words
//   2 words                 not interpreted
// A window record is its label (word 0), its chip-local channel (word 1), samples sample
// values (all 16 bits each), and w - samples - 2 words that are not interpreted. Its global
// channel is chip index * 4 + chip-local channel; the record has `channels` slots.
// The region is walked in whole records: n_footer_words 1 gives exactly four; other values
// leave spare words (UnexpectedLength) unless these make up further whole records, which are
// read like the first four.
// The last 4 bytes of the event are not interpreted, so the last chunk needs only its first
// J = C - 4 bytes: the bytes before them are cut into chunks of C bytes, and a shorter final
// chunk must still hold J bytes. An event of fewer than C bytes is refused.
//
// Decisions on parameters that the layout leaves open:
//   - n_window_headers below 2 (a record without its label and channel words, which also
//     covers w = 0): UnexpectedLength, whatever the event holds.
//   - C beyond 64 bits: InvalidParameters.
//   - channels above 65536: InvalidParameters, so that absurd metadata cannot make every event
//     allocate hundreds of thousands of empty lists.

#include "acq/parse/parser.h"
#include "acq/parse/words.h"

namespace tarn {

namespace {

// The keys of a params mapping that this format reads, with their defaults.
constexpr ParamDefault kKeys[] = {
    {"n_event_headers", 7}, {"n_footer_words", 1}, {"n_window_headers", 2}};

tl::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> event,
                                            const ParamsCache& p, EventKind kind, Event& out) {
  using Wide = unsigned __int128;
  const Wide w = Wide{p.n_window_headers} + p.samples;
  const Wide chunk_words = Wide{p.n_event_headers} + 4 * w + p.n_footer_words + 1;
  if (2 * chunk_words > ~std::uint64_t{0}) return tl::unexpected(ParsingError::InvalidParameters);

  const std::size_t n = event.size();
  const auto chunk = static_cast<std::uint64_t>(chunk_words);  // in words
  if (n % 2 != 0 || n / 2 < chunk) return tl::unexpected(ParsingError::UnexpectedLength);
  if (p.n_window_headers < 2) return tl::unexpected(ParsingError::UnexpectedLength);

  const auto record = static_cast<std::uint64_t>(w);
  const std::uint64_t headers = p.n_event_headers;
  const std::uint64_t samples = p.samples;
  // The window region is 4 * w + f - 1 words: four records, and one spare word per footer
  // word beyond the first.
  const std::uint64_t region = chunk - headers - 2;
  const std::uint64_t records = region / record;
  const bool spare = region % record != 0;
  const std::uint8_t* bytes = event.data();
  const std::uint64_t used = n / 2 - 2;  // the last two words are not interpreted

  out.reset(kind, p.channels);
  for (std::uint64_t start = 0; start < used; start += chunk) {
    if (used - start < chunk - 2) return tl::unexpected(ParsingError::UnexpectedLength);
    const std::uint64_t base = std::uint64_t{word_at(bytes, start)} * 4;
    std::uint64_t at = start + headers;
    for (std::uint64_t r = 0; r < records; ++r, at += record) {
      const std::uint64_t c = base + word_at(bytes, at + 1);
      if (c >= p.channels) return tl::unexpected(ParsingError::InvalidChannel);
      append_window(out, c, word_at(bytes, at), bytes, at + 2, samples, 0xFFFF, 0);
    }
    if (spare) return tl::unexpected(ParsingError::UnexpectedLength);
  }
  return set_time_axis(out.time, out.window_labels, p.channels, p.windows, p.samples);
}

}  // namespace

extern const ModelFormat kHestraFormat;
// The chunk length is checked before the byte count is, so only the channel bound is shared.
const ModelFormat kHestraFormat =
    model_format(kKeys, &parse_into, nullptr, {.nonempty = false, .whole_words = false});

}  // namespace tarn
