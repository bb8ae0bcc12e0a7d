// Event format of the belmorv3 board.
//
// Layout in 16-bit big-endian words, for M channels and L windows: n_event_headers header
// words, then L window blocks, then the stored footer (n_footer_words - 1 words: the count
// includes one word the event does not contain). A block is M channel records of
// channel_len = samples + n_channel_headers words (a header word naming channel and window,
// then channel_len - 1 sample words) followed by n_window_headers extra words. Headers,
// footers and the extra words are not interpreted.
//
// The event does not say M and L: they come from its byte length, which must equal
//   2 * L * (M * channel_len + 1) + 8
// for some L in 1 .. windows - 1 and M in 1 .. channels. The 1 and the 8 are the board's
// fixed block trailer and header-plus-footer sizes; they do not follow the parameters.
// A lone pair is taken as it is; when several give one length, the largest M whose single
// block fits into the event wins. The body between header and stored footer is then cut into
// whole blocks of M * channel_len + n_window_headers words; words after the last whole block
// are ignored.
// Records go to the channel their own header names, which must be below `channels`; the
// record has `channels` slots.
//
// Parameters this parser refuses or settles itself:
// - channel_len 0 (samples and n_channel_headers both 0), or a channel_len that overflows,
//   has no record to read: `InvalidParameters`.
// - More than 65536 channels: `InvalidParameters` (a 16-bit field names fewer).
// - n_footer_words 0 would put the body's end one word past the event: `InvalidParameters`.
// - A header longer than the event leaves no body: `UnexpectedLength`.
// - Each block yields exactly M records; its extra words are never read as records, even
//   when there are at least channel_len of them.
// - Among several pairs whose block fits, the largest M is taken without looking at the
//   window fields.
#include "acq/parse/length_table.h"
#include "acq/parse/parser.h"
#include "acq/parse/words.h"

namespace tarn {

namespace {

using u128 = unsigned __int128;

// The keys of a params mapping that this format reads, with their defaults.
constexpr ParamDefault kKeys[] = {
    {"chan_shift", 10},       {"chanmask", 3072},      {"datamask", 8191},
    {"n_channel_headers", 1}, {"n_event_headers", 3},  {"n_footer_words", 2},
    {"n_last_bits", 1},       {"n_window_headers", 1}, {"windmask", 1022},
};

tl::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> event,
                                            const ParamsCache& p, EventKind kind, Event& out) {
  const std::size_t n = event.size();
  std::uint64_t channel_len;
  if (__builtin_add_overflow(p.samples, p.n_channel_headers, &channel_len) || channel_len == 0)
    return tl::unexpected(ParsingError::InvalidParameters);
  if (p.n_footer_words == 0) return tl::unexpected(ParsingError::InvalidParameters);

  // The 4 words of event header and stored footer and the one extra word per block are fixed,
  // whatever the keys say.
  const std::uint64_t m = n < 8 ? 0 : channels_from_length((n - 8) / 2, n / 2, p, channel_len, 1);
  if (m == 0) return tl::unexpected(ParsingError::UnexpectedLength);

  // Body: from the end of the header up to and including word W - n_footer_words.
  const std::uint64_t words = n / 2;
  const std::uint64_t h = p.n_event_headers;
  if (p.n_footer_words > words || h > words - p.n_footer_words + 1)
    return tl::unexpected(ParsingError::UnexpectedLength);
  const std::uint64_t body_end = words - p.n_footer_words + 1;
  // The pair's length bounds m * channel_len by the event's word count.
  const u128 block = u128{m} * channel_len + p.n_window_headers;
  const auto blocks = static_cast<std::uint64_t>((body_end - h) / block);

  out.reset(kind, p.channels);
  auto read = read_window_blocks(event.data(), h, blocks, static_cast<std::uint64_t>(block), m,
                                 channel_len, p.channels, p, out);
  if (!read) return read;
  return set_time_axis(out.time, out.window_labels, p.channels, p.windows, p.samples);
}

}  // namespace

extern const ModelFormat kBelmorv3Format;
const ModelFormat kBelmorv3Format = model_format(kKeys, &parse_into);

}  // namespace tarn
