// Event format of the falkenv3s board.
//
// Layout in 16-bit big-endian words, for M channels and L windows: n_event_headers header
// words, then L window blocks, then n_footer_words footer words. A block is M channel records
// of channel_len = samples + n_channel_headers words (a header word naming channel and
// window, then channel_len - 1 sample words) followed by n_window_headers extra words.
// Headers, footers and the extra words are not interpreted.
//
// The event does not say M and L: they come from its byte length, which must equal
//   2 * (L * (M * channel_len + n_window_footers) + n_event_headers + n_footer_words)
// for some L in 1 .. windows - 1 and M in 1 .. channels. A lone pair is taken as it is; when
// several give one length, the largest M whose single block fits into the event wins. Records
// go to the channel their own header names, which must be below M. The record has M channel
// slots.
//
// Parameters this parser refuses or settles itself:
// - channel_len 0 (samples and n_channel_headers both 0), or a channel_len that overflows,
//   has no record to read: `InvalidParameters`.
// - More than 65536 channels: `InvalidParameters` (a 16-bit field names fewer).
// - n_window_headers and n_window_footers both give the extra words of a block, one to the
//   length and one to the cutting; when they differ no layout satisfies both, so such
//   parameters are refused with `InvalidParameters` rather than parsed out of step.
// - An event with fewer channels M than `channels` parses, with M slots and the time axis
//   over those M slots: the length table admits these events, so they are valid readouts.
// - Each block yields exactly M records; extra block words are never read as records, even
//   when there are at least channel_len of them.
// - Among several pairs whose block fits, the largest M is taken without looking at the
//   window fields.
// - With the two extra-word counts equal, an event whose length is in the table holds exactly
//   L whole blocks between header and footer, so a body too short for its records cannot occur.

#include "acq/parse/length_table.h"
#include "acq/parse/parser.h"
#include "acq/parse/words.h"

namespace tarn {

namespace {

using u128 = unsigned __int128;

// The keys of a params mapping that this format reads, with their defaults.
constexpr ParamDefault kKeys[] = {
    {"chan_shift", 8},       {"chanmask", 1023},    {"datamask", 8191}, {"n_channel_headers", 1},
    {"n_event_headers", 3},  {"n_footer_words", 1}, {"n_last_bits", 0}, {"n_window_footers", 0},
    {"n_window_headers", 0}, {"windmask", 255},
};

tl::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> event,
                                            const ParamsCache& p, EventKind kind, Event& out) {
  const std::size_t n = event.size();
  std::uint64_t channel_len;
  if (__builtin_add_overflow(p.samples, p.n_channel_headers, &channel_len) || channel_len == 0)
    return tl::unexpected(ParsingError::InvalidParameters);
  if (p.n_window_headers != p.n_window_footers)
    return tl::unexpected(ParsingError::InvalidParameters);

  const std::uint64_t words = n / 2;
  const u128 fixed = u128{p.n_event_headers} + p.n_footer_words;
  const std::uint64_t m = fixed > words ? 0
                                        : channels_from_length(words - fixed, words, p, channel_len,
                                                               p.n_window_footers);
  if (m == 0) return tl::unexpected(ParsingError::UnexpectedLength);

  // The length fixes every size below within the event: the body is L blocks of `block` words.
  const std::uint64_t h = p.n_event_headers;
  const std::uint64_t block = m * channel_len + p.n_window_headers;
  const std::uint64_t body = words - h - p.n_footer_words;
  const std::uint64_t blocks = body / block;

  out.reset(kind, m);
  auto read = read_window_blocks(event.data(), h, blocks, block, m, channel_len, m, p, out);
  if (!read) return read;
  return set_time_axis(out.time, out.window_labels, m, p.windows, p.samples);
}

}  // namespace

extern const ModelFormat kFalkenv3sFormat;
const ModelFormat kFalkenv3sFormat = model_format(kKeys, &parse_into);

}  // namespace tarn
