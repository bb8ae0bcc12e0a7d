// Event format of the falkenv3 board, also used by dunmerev2.
//
// Layout in 16-bit big-endian words: n_event_headers header words, then window records of
// samples + n_window_headers words (a header word naming channel and window, then the
// samples), then the stored part of the footer (n_footers - 1 words). The readout cycles
// through the active channels in ascending order; only the leading windows are consulted to
// learn which channels are active.
#include <algorithm>
#include <vector>

#include "acq/parse/parser.h"
#include "acq/parse/words.h"

namespace tarn {

namespace {

// The keys of a params mapping that this format reads, with their defaults.
constexpr ParamDefault kKeys[] = {
    {"chan_shift", 9}, {"chanmask", 1536}, {"databitmask", 8191},   {"n_event_headers", 3},
    {"n_footers", 2},  {"n_last_bits", 1}, {"n_window_headers", 1}, {"windmask", 510},
};

tl::expected<void, ParsingError> fast_validate(std::span<const std::uint8_t> event,
                                               const ParamsCache& p) {
  const std::size_t n = event.size();
  // The stored layout has one window header word per window and one footer word, whatever
  // n_window_headers and n_footers say.
  if (p.samples == ~std::uint64_t{0}) return tl::unexpected(ParsingError::InvalidParameters);
  const std::uint64_t words = n / 2;
  if (words <= p.n_event_headers) return tl::unexpected(ParsingError::UnexpectedLength);
  if ((words - p.n_event_headers - 1) % (p.samples + 1) != 0)
    return tl::unexpected(ParsingError::UnexpectedLength);
  return {};
}

tl::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> event,
                                            const ParamsCache& p, EventKind kind, Event& out) {
  if (auto ok = fast_validate(event, p); !ok) return ok;
  if (event.size() < 3) return tl::unexpected(ParsingError::UnexpectedLength);
  if (p.channels > kMaxChannels) return tl::unexpected(ParsingError::InvalidParameters);

  const std::uint64_t words = event.size() / 2;
  const std::uint64_t h = p.n_event_headers;
  std::uint64_t w;
  if (__builtin_add_overflow(p.samples, p.n_window_headers, &w) || w == 0)
    return tl::unexpected(ParsingError::InvalidParameters);
  // Words between the event header and the stored footer.
  const __int128 between = static_cast<__int128>(words) + 1 - p.n_footers - h;
  if (between < 0 || between % w != 0) return tl::unexpected(ParsingError::UnexpectedLength);
  const auto windows = static_cast<std::uint64_t>(between / w);
  // With n_footers 0 the window records would claim a word past the event's end.
  if (windows > 0 && h + windows * w > words) return tl::unexpected(ParsingError::UnexpectedLength);

  const std::uint8_t* bytes = event.data();
  const unsigned value_shift = p.n_last_bits % 16;
  const unsigned chan_shift = p.chan_shift % 16;

  // Channel order from the leading windows.
  std::vector<std::uint16_t> active;
  const std::uint64_t leading = std::min<std::uint64_t>(p.channels, windows);
  active.reserve(leading);
  for (std::uint64_t j = 0; j < leading; ++j)
    active.push_back(
        static_cast<std::uint16_t>((word_at(bytes, h + j * w) & p.chanmask) >> chan_shift));
  std::sort(active.begin(), active.end());
  active.erase(std::unique(active.begin(), active.end()), active.end());
  if (!active.empty() && active.back() >= p.channels)
    return tl::unexpected(ParsingError::InvalidChannel);

  out.reset(kind, p.channels);
  const std::uint64_t order = active.size();
  const std::uint64_t values_per_window = w - 1;
  for (std::uint64_t k = 0; k < order; ++k) {
    const std::uint16_t c = active[k];
    const std::uint64_t count = (windows - k + order - 1) / order;
    auto& labels = out.window_labels[c];
    auto& data = out.data[c];
    labels.resize(count);
    data.resize(count * values_per_window);
    float* value = data.data();
    for (std::uint64_t m = 0; m < count; ++m) {
      const std::uint64_t base = h + (k + m * order) * w;
      labels[m] = static_cast<std::uint16_t>((word_at(bytes, base) & p.windmask) >> value_shift);
      for (std::uint64_t s = 1; s <= values_per_window; ++s)
        *value++ = static_cast<float>((word_at(bytes, base + s) & p.databitmask) >> value_shift);
    }
  }
  return set_time_axis(out.time, out.window_labels, p.channels, p.windows, p.samples);
}

}  // namespace

extern const ModelFormat kFalkenv3Format;
// The channel bound is checked after the length, as `parse_into` does.
const ModelFormat kFalkenv3Format =
    model_format(kKeys, &parse_into, &fast_validate, {.bounded_channels = false});

}  // namespace tarn
