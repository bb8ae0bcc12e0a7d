#include "acq/event_arrays.h"

#include <algorithm>
#include <limits>

#include "acq/board_models.h"

namespace tarn {

namespace {

// The kept events, packed one after another, until the final shape is known.
struct Staged {
  std::vector<float> data;
  std::vector<std::uint16_t> labels;
  std::vector<std::uint16_t> time;
  std::vector<std::uint32_t> timing;
  // Per event: its slot count, then per slot the sizes of data, labels, time and timing.
  std::vector<std::uint32_t> sizes;
  std::size_t channels = 0, positions = 0, windows = 0;

  void add(const Event& e) {
    sizes.push_back(static_cast<std::uint32_t>(e.data.size()));
    channels = std::max(channels, e.data.size());
    for (std::size_t c = 0; c < e.data.size(); ++c) {
      const auto& d = e.data[c];
      const auto& l = c < e.window_labels.size() ? e.window_labels[c] : kNone16;
      const auto& t = c < e.time.size() ? e.time[c] : kNone16;
      const auto& g = c < e.timing.size() ? e.timing[c] : kNone32;
      data.insert(data.end(), d.begin(), d.end());
      labels.insert(labels.end(), l.begin(), l.end());
      time.insert(time.end(), t.begin(), t.end());
      timing.insert(timing.end(), g.begin(), g.end());
      for (std::size_t n : {d.size(), l.size(), t.size(), g.size()}) sizes.push_back(static_cast<std::uint32_t>(n));
      positions = std::max({positions, d.size(), t.size()});
      windows = std::max({windows, l.size(), g.size()});
    }
  }

  static const std::vector<std::uint16_t> kNone16;
  static const std::vector<std::uint32_t> kNone32;
};
const std::vector<std::uint16_t> Staged::kNone16;
const std::vector<std::uint32_t> Staged::kNone32;

template <class To, class From>
void copy_into(To* out, const From* in, std::size_t n) {
  std::copy(in, in + n, out);
}

}  // namespace

tl::expected<EventArrays, ParsingError> read_event_arrays(const Acquisition& acq,
                                                          std::span<const std::uint64_t> indices,
                                                          const Corrections& corrections,
                                                          SeriesObserver* observer) {
  auto kind = event_kind_of_model(corrections.params.model);
  if (!kind) return tl::unexpected(kind.error());

  EventArrays out;
  out.has_timing = has_timing(*kind);
  Staged staged;
  Corrected series(acq, indices, corrections, observer);
  Event record;
  while (auto next = series.next_into(record)) {
    if (!*next) continue;
    staged.add(record);
    out.index.push_back(series.last_index());
  }

  const std::size_t n = out.index.size();
  out.events = n;
  out.channels = staged.channels;
  out.positions = staged.positions;
  out.windows = staged.windows;
  const std::size_t cells = n * out.channels * out.positions;
  const std::size_t window_cells = n * out.channels * out.windows;
  out.samples.assign(cells, std::numeric_limits<float>::quiet_NaN());
  out.mask.assign(cells, 1);
  out.time.assign(cells, -1);
  out.window_labels.assign(window_cells, -1);
  if (out.has_timing) out.timing.assign(window_cells, -1);

  std::size_t d = 0, l = 0, t = 0, g = 0, s = 0;
  for (std::size_t row = 0; row < n; ++row) {
    const std::size_t slots = staged.sizes[s++];
    for (std::size_t c = 0; c < slots; ++c) {
      const std::size_t nd = staged.sizes[s], nl = staged.sizes[s + 1], nt = staged.sizes[s + 2],
                        ng = staged.sizes[s + 3];
      s += 4;
      const std::size_t at = (row * out.channels + c) * out.positions;
      const std::size_t wat = (row * out.channels + c) * out.windows;
      copy_into(out.samples.data() + at, staged.data.data() + d, nd);
      std::fill_n(out.mask.data() + at, nd, 0);
      copy_into(out.time.data() + at, staged.time.data() + t, nt);
      copy_into(out.window_labels.data() + wat, staged.labels.data() + l, nl);
      if (out.has_timing) copy_into(out.timing.data() + wat, staged.timing.data() + g, ng);
      d += nd;
      l += nl;
      t += nt;
      g += ng;
    }
  }
  return out;
}

}  // namespace tarn
