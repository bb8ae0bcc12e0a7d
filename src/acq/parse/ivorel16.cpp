// Event format of the ivorel16 board.
//
// Layout: n_chip_headers header bytes (not interpreted), then `channels` channel records of
// u = n_window_headers + windows * samples + n_window_footers 16-bit little-endian words, then
// n_chip_footers footer bytes (not interpreted). The event length is fixed by the parameters.
// A record's first word names its channel (chanmask, chan_shift) and the window the readout
// started at (windmask); its samples (from word n_window_headers) cover every window of the
// ring from that start, with the bits stored inverted (value = NOT word & data_mask). A
// channel named by two records gets both, one after the other.
//
// Decisions on parameters the format leaves open:
// - The records start right after the n_chip_headers header bytes, so the header length is
//   honoured on both sides of the length check (the board itself sends one byte).
// - Exactly `channels` records are read; footer bytes are never taken for a record, however
//   long the footer is.
// - A record length u of 0, `samples` 0 (windows of no samples, which would let every record
//   report a whole ring of labels from a single word), and sizes whose arithmetic overflows
//   give `InvalidParameters`, as does a `channels` above 65536 (more slots than a channel field
//   can name).
#include <cstdint>

#include "acq/parse/parser.h"
#include "acq/parse/ring_record.h"
#include "acq/parse/words.h"

namespace tarn {

namespace {

// The keys of a params mapping that this format reads, with their defaults.
constexpr ParamDefault kKeys[] = {
    {"chan_shift", 8},     {"chanmask", 65280},     {"data_mask", 1023},     {"n_chip_footers", 2},
    {"n_chip_headers", 1}, {"n_window_footers", 1}, {"n_window_headers", 1}, {"windmask", 255},
};

tl::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> event,
                                            const ParamsCache& p, EventKind kind, Event& out) {
  const std::size_t n = event.size();
  auto shape = RingRecord::from(p);
  if (!shape) return tl::unexpected(shape.error());
  std::uint64_t stride, record_bytes, expected;
  if (__builtin_mul_overflow(shape->words, 2, &stride) ||
      __builtin_mul_overflow(p.channels, stride, &record_bytes) ||
      __builtin_add_overflow(record_bytes, p.n_chip_headers, &expected) ||
      __builtin_add_overflow(expected, p.n_chip_footers, &expected))
    return tl::unexpected(ParsingError::InvalidParameters);
  if (n != expected) return tl::unexpected(ParsingError::UnexpectedLength);

  out.reset(kind, p.channels);
  const std::uint8_t* record = event.data() + p.n_chip_headers;
  for (std::uint64_t r = 0; r < p.channels; ++r, record += stride) {
    const std::uint16_t c = shape->channel(record);
    if (c >= p.channels) return tl::unexpected(ParsingError::InvalidChannel);
    append_ring_record(record, *shape, c, out);
  }
  return set_time_axis(out.time, out.window_labels, p.channels, p.windows, p.samples);
}

}  // namespace

extern const ModelFormat kIvorel16Format;
// Records of little-endian words follow an odd number of header bytes: any byte count may do.
const ModelFormat kIvorel16Format =
    model_format(kKeys, &parse_into, nullptr, {.whole_words = false});

}  // namespace tarn
