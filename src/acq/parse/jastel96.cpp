// Event format of the jastel96 board.
//
// Layout: k chip blocks of B bytes, then n_event_footers footer bytes (not interpreted). A
// chip block is n_chip_headers header bytes (the first names the chip: index = byte & 0x3F),
// channels_per_chip = channels / num_chips channel records of u = n_window_headers +
// windows * samples + n_window_footers 16-bit little-endian words, and n_chip_footers footer
// bytes (not interpreted), so B = n_chip_headers + n_chip_footers + 2 * channels_per_chip * u.
// A record's first word names its chip-local channel (chanmask, chan_shift) and its start
// window (windmask); its samples (from word n_window_headers) cover every window of the ring
// from that start, stored inverted (value = NOT word & data_mask). The global channel is
// chip index * channels_per_chip + the chip-local channel, modulo 65536; the board has 96
// channels, so the record always has 96 slots. The time axis covers channels 0 ..
// `channels` - 1, as for every other model: a slot at or above `channels` that a chip index
// names keeps its values and labels without times, and a `channels` above 96 fails with
// `MissingData` once the event has been read.
//
// Decisions on parameters the format leaves open:
// - `num_chips` 0, a record length u of 0, a chip block length B of 0, `samples` 0 (windows of
//   no samples, which would let every record report a whole ring of labels from a single word)
//   and sizes whose arithmetic overflows give `InvalidParameters`.
// - A record shorter than u cannot occur: the record area of a block is always a whole number
//   of records.
#include <cstdint>

#include "acq/parse/parser.h"
#include "acq/parse/ring_record.h"

namespace tarn {

namespace {

constexpr std::size_t kSlots = 96;

// The keys of a params mapping that this format reads, with their defaults.
constexpr ParamDefault kKeys[] = {
    {"chan_shift", 8},     {"chanmask", 65280},    {"data_mask", 1023},     {"n_chip_footers", 3},
    {"n_chip_headers", 1}, {"n_event_footers", 2}, {"n_window_footers", 1}, {"n_window_headers", 1},
    {"num_chips", 6},      {"windmask", 255},
};

tl::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> event,
                                            const ParamsCache& p, EventKind kind, Event& out) {
  const std::size_t n = event.size();
  if (p.num_chips == 0) return tl::unexpected(ParsingError::InvalidParameters);
  auto shape = RingRecord::from(p);
  if (!shape) return tl::unexpected(shape.error());
  const std::uint64_t per_chip = p.channels / p.num_chips;
  std::uint64_t stride, area, block;
  if (__builtin_mul_overflow(shape->words, 2, &stride) ||
      __builtin_mul_overflow(per_chip, stride, &area) ||
      __builtin_add_overflow(area, p.n_chip_headers, &block) ||
      __builtin_add_overflow(block, p.n_chip_footers, &block) || block == 0)
    return tl::unexpected(ParsingError::InvalidParameters);
  if (n < p.n_event_footers || (n - p.n_event_footers) % block != 0)
    return tl::unexpected(ParsingError::UnexpectedLength);

  out.reset(kind, kSlots);
  const std::uint64_t blocks = (n - p.n_event_footers) / block;
  const auto chip_width = static_cast<std::uint16_t>(per_chip);
  for (std::uint64_t k = 0; k < blocks; ++k) {
    const std::uint8_t* chip = event.data() + k * block;
    const auto base = static_cast<std::uint16_t>((chip[0] & 0x3F) * chip_width);
    const std::uint8_t* record = chip + p.n_chip_headers;
    for (std::uint64_t r = 0; r < per_chip; ++r, record += stride) {
      const auto c = static_cast<std::uint16_t>(base + shape->channel(record));
      if (c >= kSlots) return tl::unexpected(ParsingError::InvalidChannel);
      append_ring_record(record, *shape, c, out);
    }
  }
  // Channels past the 96 slots give MissingData here, after the channel checks above.
  return set_time_axis(out.time, out.window_labels, p.channels, p.windows, p.samples);
}

}  // namespace

extern const ModelFormat kJastel96Format;
// The record always has the board's 96 slots, whatever `channels` says.
const ModelFormat kJastel96Format =
    model_format(kKeys, &parse_into, nullptr, {.bounded_channels = false});

}  // namespace tarn
