#include "acq/event_arrays.h"

#include <sys/mman.h>

#include <algorithm>
#include <limits>
#include <new>
#include <thread>
#include <type_traits>

#include "acq/board_models.h"
#include "acq/parallel_scan.h"

namespace tarn {

void* allocate_buffer(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes < 2 * kHugePage) {
    void* p = std::malloc(bytes);
    if (!p) throw std::bad_alloc();
    return p;
  }
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (!p) throw std::bad_alloc();
  ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it the memory is as good
  return p;
}

namespace {

template <class Out, class In>
void put(Out* out, std::size_t width, const std::vector<In>* values, Out fill) {
  const std::size_t n = values ? std::min(values->size(), width) : 0;
  if (n) std::copy(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(n), out);
  std::fill(out + n, out + width, fill);
}

// Writes row `row` of `a` from `record`; a null record writes a row without any value.
void write_row(EventArrays& a, std::size_t row, const Event* record) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t c = 0; c < a.channels; ++c) {
    const std::size_t at = (row * a.channels + c) * a.positions;
    const std::size_t wat = (row * a.channels + c) * a.windows;
    // The channel's list of a field, or null where the record has none.
    auto slot = [&](auto Event::*field) -> const auto* {
      using List = typename std::remove_reference_t<decltype(record->*field)>::value_type;
      return record && c < (record->*field).size() ? &(record->*field)[c]
                                                   : static_cast<const List*>(nullptr);
    };
    const std::vector<float>* data = slot(&Event::data);
    put(a.samples.data.get() + at, a.positions, data, kNan);
    const std::size_t have = data ? std::min(data->size(), a.positions) : 0;
    std::fill_n(a.mask.data.get() + at, have, std::uint8_t{0});
    std::fill(a.mask.data.get() + at + have, a.mask.data.get() + at + a.positions, std::uint8_t{1});
    put(a.time.data.get() + at, a.positions, slot(&Event::time), -1);
    put(a.window_labels.data.get() + wat, a.windows, slot(&Event::window_labels), -1);
    if (a.has_timing)
      put(a.timing.data.get() + wat, a.windows, slot(&Event::timing), std::int64_t{-1});
  }
}

// One past the last channel slot of `record` that holds anything. A record has a slot for
// every channel its params name, which a metadata file may put at 65536 for a board that
// reads four: the channel axis follows the data, not that number.
std::size_t used_slots(const Event& record) {
  auto holds = [&record](std::size_t c) {
    auto at = [c](const auto& lists) { return c < lists.size() && !lists[c].empty(); };
    return at(record.data) || at(record.window_labels) || at(record.time) || at(record.timing);
  };
  const std::size_t slots = std::max(
      {record.data.size(), record.window_labels.size(), record.time.size(), record.timing.size()});
  for (std::size_t c = slots; c > 0; --c)
    if (holds(c - 1)) return c;
  return 0;
}

// Parses the kept events of rows [first, end) again into their rows.
void fill_rows(const Acquisition& acq, const Corrections& corrections, const Parser& parser,
               EventArrays& a, std::size_t first, std::size_t end) {
  Event record;
  for (std::size_t row = first; row < end; ++row) {
    auto bytes = acq.get(a.index[row]);
    bool ok = bytes && parser.parse_into(*bytes, record);
    if (ok && corrections.pedestals)
      ok = corrections.pedestals->correct(record, corrections.params).has_value();
    // The event read well a moment ago; should its file have gone meanwhile, the row stays
    // without values rather than holding another event's.
    write_row(a, row, ok ? &record : nullptr);
  }
}

}  // namespace

tl::expected<EventArrays, ParsingError> read_event_arrays(const Acquisition& acq,
                                                          std::span<const std::uint64_t> indices,
                                                          const Corrections& corrections,
                                                          SeriesObserver* observer) {
  auto parser = Parser::for_params(corrections.params);
  if (!parser) return tl::unexpected(parser.error());

  EventArrays out;
  out.has_timing = has_timing(parser->kind());
  struct Shape {
    std::vector<std::uint64_t> kept;
    std::size_t channels = 0, positions = 0, windows = 0;
  };
  auto shapes = scan_in_parallel<Shape>(
      acq, indices, corrections, observer,
      [](Shape& shape, const Event& record, std::uint64_t index) {
        shape.kept.push_back(index);
        const std::size_t used = used_slots(record);
        shape.channels = std::max(shape.channels, used);
        for (std::size_t c = 0; c < used; ++c) {
          shape.positions = std::max(shape.positions, record.data[c].size());
          if (c < record.time.size())
            shape.positions = std::max(shape.positions, record.time[c].size());
          if (c < record.window_labels.size())
            shape.windows = std::max(shape.windows, record.window_labels[c].size());
          if (c < record.timing.size())
            shape.windows = std::max(shape.windows, record.timing[c].size());
        }
      });
  for (const Shape& part : shapes) {
    out.index.insert(out.index.end(), part.kept.begin(), part.kept.end());
    out.channels = std::max(out.channels, part.channels);
    out.positions = std::max(out.positions, part.positions);
    out.windows = std::max(out.windows, part.windows);
  }

  const std::size_t n = out.index.size();
  out.events = n;
  const std::size_t cells = n * out.channels * out.positions;
  const std::size_t window_cells = n * out.channels * out.windows;
  out.samples = Buffer<float>(cells);
  out.mask = Buffer<std::uint8_t>(cells);
  out.time = Buffer<std::int32_t>(cells);
  out.window_labels = Buffer<std::int32_t>(window_cells);
  if (out.has_timing) out.timing = Buffer<std::int64_t>(window_cells);

  // The second pass writes disjoint rows, so its parts need nothing from each other.
  const std::size_t parts = detail::scan_threads(n);
  std::vector<std::thread> helpers;
  for (std::size_t p = 1; p < parts; ++p)
    helpers.emplace_back([&, p] {
      const auto [first, end] = detail::part_bounds(n, parts, p);
      fill_rows(acq, corrections, *parser, out, first, end);
    });
  fill_rows(acq, corrections, *parser, out, 0, detail::part_bounds(n, parts, 0).second);
  for (auto& h : helpers) h.join();
  return out;
}

}  // namespace tarn
