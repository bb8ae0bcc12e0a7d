/*
 * Turns parsed events into blocks of table rows and gathers those blocks as columns. `event_rows`
 * merges the channels' window lists, sizes the block from the result and finds where each
 * channel's run begins; `RowColumns::append` then copies the cells and pads them so that the
 * columns stay equally long. `RowBatches` scans the series once for its channels and then reads it
 * again event by event, because the column list must be fixed before the first batch. A layout
 * points into its record, so it is used up before the next event is read into the same scratch.
 */
#include "acq/event_rows.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "acq/board_models.h"
#include "acq/parallel_scan.h"

namespace tarn {

// Each round picks the first unread label of some list and moves past it in every list that starts
// with it, so at least one list shrinks per round and the loop ends. With {510, 511, 0, 1} and {0,
// 1, 2} the result is 510, 511, 0, 1, 2.
std::vector<std::uint16_t> merge_window_labels(const PerChannel<std::uint16_t>& window_labels) {
  // Each list is consumed from its front; `heads` holds the read position of each.
  struct Cursor {
    const std::vector<std::uint16_t>* labels;
    std::size_t head;
    bool empty() const { return head == labels->size(); }
    std::uint16_t first() const { return (*labels)[head]; }
    std::uint16_t last() const { return labels->back(); }
    // Judged on the unread part only, so a list stops being wrapped once its high labels are
    // consumed. A list with one label left is neither wrapped nor plain.
    bool wrapped() const { return !empty() && last() < first(); }
    bool plain() const { return !empty() && first() < last(); }
    bool contains(std::uint16_t v) const {
      return std::find(labels->begin() + static_cast<std::ptrdiff_t>(head), labels->end(), v) !=
             labels->end();
    }
  };
  std::vector<Cursor> lists;
  std::size_t total = 0;
  for (const auto& l : window_labels)
    if (!l.empty()) {
      lists.push_back({&l, 0});
      total += l.size();
    }
  std::vector<std::uint16_t> merged;
  merged.reserve(total);

  while (!lists.empty()) {
    bool any_wrapped = false, any_plain = false;
    for (const auto& l : lists) {
      any_wrapped = any_wrapped || l.wrapped();
      any_plain = any_plain || l.plain();
    }
    // A wrapped list's first label comes before the plain lists' labels only when no plain
    // list still has to read it; otherwise the smallest first label is next.
    std::optional<std::uint16_t> pick;
    if (any_wrapped && any_plain) {
      for (const auto& w : lists) {
        if (!w.wrapped()) continue;
        const std::uint16_t candidate = w.first();
        bool contained = false;
        for (const auto& p : lists)
          if (p.plain() && p.contains(candidate)) {
            contained = true;
            break;
          }
        // With {3, 0} and {2, 3}, label 3 is still ahead in the plain list, so it is held back, 2
        // goes first and the result is 2, 3, 0.
        if (!contained && (!pick || candidate < *pick)) pick = candidate;
      }
    }
    if (!pick)
      for (const auto& l : lists)
        if (!pick || l.first() < *pick) pick = l.first();

    const std::uint16_t g = *pick;
    // A label repeated in a row within one list, such as 5, 5, takes two rounds but gives one
    // entry.
    if (merged.empty() || merged.back() != g) merged.push_back(g);
    for (auto& l : lists)
      if (l.first() == g) ++l.head;
    // Emptied lists must go before the next round, since `first` reads at `head` without a bounds
    // check.
    std::erase_if(lists, [](const Cursor& l) { return l.empty(); });
  }
  return merged;
}

EventRows event_rows(const Event& record, std::span<const std::size_t> channels,
                     std::uint64_t samples) {
  // Static, so that a present channel's pointers are never null and stay valid after the return
  // even when the record has no such list for it.
  static const std::vector<std::uint16_t> kNoLabels;
  static const std::vector<std::uint32_t> kNoTiming;
  const std::vector<std::uint16_t> merged = merge_window_labels(record.window_labels);
  EventRows out;
  // A product that does not fit in 64 bits becomes the largest value instead of wrapping round to
  // a small one.
  if (__builtin_mul_overflow(samples, merged.size(), &out.rows)) out.rows = ~std::uint64_t{0};
  out.channels.resize(channels.size());
  for (std::size_t p = 0; p < channels.size(); ++p) {
    const std::size_t c = channels[p];
    if (c >= record.data.size() || record.data[c].empty()) continue;
    auto& col = out.channels[p];
    col.present = true;
    col.data = &record.data[c];
    col.labels = c < record.window_labels.size() ? &record.window_labels[c] : &kNoLabels;
    col.time = c < record.time.size() ? &record.time[c] : &kNoLabels;
    col.timing = c < record.timing.size() ? &record.timing[c] : &kNoTiming;
    std::uint64_t t = 0;
    // With merged labels 510, 511, 0, 1, 2 and 64 samples, a channel whose first label is 0 is
    // found at place 2 and starts at row 128. A channel without labels starts at row 0.
    if (!col.labels->empty()) {
      auto it = std::find(merged.begin(), merged.end(), col.labels->front());
      if (it != merged.end()) t = static_cast<std::uint64_t>(it - merged.begin());
    }
    col.start = t * samples;
  }
  return out;
}

std::vector<std::size_t> export_channels(std::span<const Event> records) {
  std::set<std::size_t> channels;
  for (const auto& r : records)
    for (std::size_t c = 0; c < r.data.size(); ++c)
      if (!r.data[c].empty()) channels.insert(c);
  return {channels.begin(), channels.end()};
}

// A model string that is not found counts as having no timing.
bool model_has_timing(const Params& params) {
  const BoardModel* model = find_board_model(params.model);
  return model && model->timing;
}

namespace {

// Appends `rows` cells of one list laid out from row `start` with `repeat` rows per element
// (1 for values and times, samples for window labels and timing).
template <class T>
void append_cells(std::vector<T>& values, std::vector<std::uint8_t>& valid,
                  const std::vector<T>* list, std::uint64_t start, std::uint64_t rows,
                  std::uint64_t repeat) {
  const std::size_t at = values.size();
  values.resize(at + rows, T{});
  valid.resize(at + rows, 0);
  // Returning here leaves the new cells zero and invalid; it also keeps `rows - start` below from
  // wrapping under zero.
  if (!list || start >= rows) return;
  // The run is cut at the end of the block: with 192 rows, start 128 and 3 labels repeated 64
  // times, 64 cells are filled, not 192.
  const std::uint64_t have = std::min<std::uint64_t>(rows - start, list->size() * repeat);
  T* out = values.data() + at + start;
  std::fill_n(valid.data() + at + start, have, std::uint8_t{1});
  if (repeat == 1) {
    std::copy_n(list->data(), have, out);
    return;
  }
  // Runs of `repeat` equal cells, the last one possibly cut short.
  for (std::uint64_t q = 0; q < have; q += repeat)
    std::fill_n(out + q, std::min(repeat, have - q), (*list)[q / repeat]);
}

}  // namespace

void RowColumns::append(const Event& record, std::span<const std::size_t> listed,
                        std::uint64_t samples, bool timing, std::int64_t position,
                        std::uint64_t index) {
  if (channels.size() != listed.size()) channels.resize(listed.size());
  const EventRows layout = event_rows(record, listed, samples);
  // An event without any window labels has no rows, even if it has values.
  if (layout.rows == 0) return;
  evt_num.insert(evt_num.end(), layout.rows, position);
  event_index.insert(event_index.end(), layout.rows, index);
  for (std::size_t p = 0; p < listed.size(); ++p) {
    const ChannelRows& col = layout.channels[p];
    Channel& out = channels[p];
    // An absent channel passes null lists, which still append a full block of invalid cells, so
    // its columns keep pace with `evt_num`.
    const bool on = col.present;
    append_cells(out.windnum, out.windnum_valid, on ? col.labels : nullptr, col.start, layout.rows,
                 samples);
    append_cells(out.data, out.data_valid, on ? col.data : nullptr, col.start, layout.rows, 1);
    append_cells(out.time, out.time_valid, on ? col.time : nullptr, col.start, layout.rows, 1);
    if (timing)
      append_cells(out.timing, out.timing_valid, on ? col.timing : nullptr, col.start, layout.rows,
                   samples);
  }
}

// Forwards only stop requests.
class StopOnlyObserver final : public SeriesObserver {
 public:
  explicit StopOnlyObserver(SeriesObserver* inner) : inner_(inner) {}
  void skipped(const SkippedEvent&) override {}
  // Passes 0 as the count, so the first pass never shows as progress; without an inner observer
  // the scan goes on.
  bool advanced(std::uint64_t) override { return !inner_ || inner_->advanced(0); }

 private:
  SeriesObserver* inner_;
};

// Held on the heap, so the members that `series` is built from keep their addresses when a
// `RowBatches` is moved. `series` is declared after them and is therefore destroyed first.
struct RowBatches::State {
  Acquisition acq;
  std::vector<std::uint64_t> indices;
  Corrections corrections;
  std::vector<std::size_t> channels;
  bool timing = false;
  std::unique_ptr<Corrected> series;
  Event scratch;
  std::int64_t position = 0;
};

RowBatches::RowBatches(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here rather than in the header because destroying the `unique_ptr` needs the complete
// `State`.
RowBatches::RowBatches(RowBatches&&) noexcept = default;
RowBatches& RowBatches::operator=(RowBatches&&) noexcept = default;
RowBatches::~RowBatches() = default;

tl::expected<RowBatches, ParsingError> RowBatches::open(Acquisition acq,
                                                        std::vector<std::uint64_t> indices,
                                                        Corrections corrections,
                                                        SeriesObserver* observer) {
  if (auto kind = event_kind_of_model(corrections.params.model); !kind)
    return tl::unexpected(kind.error());
  auto state = std::make_unique<State>(State{
      std::move(acq), std::move(indices), std::move(corrections), {}, false, nullptr, Event{}, 0});
  state->timing = model_has_timing(state->corrections.params);

  // The first pass only lists channels: skips are told in the second, but a stop request
  // is honoured at once.
  StopOnlyObserver first_pass(observer);
  bool stopped = false;
  auto parts = scan_in_parallel<std::set<std::size_t>>(
      state->acq, state->indices, state->corrections, &first_pass,
      [](std::set<std::size_t>& channels, const Event& record, std::uint64_t) {
        for (std::size_t c = 0; c < record.data.size(); ++c)
          if (!record.data[c].empty()) channels.insert(c);
      },
      &stopped);
  std::set<std::size_t> channels;
  for (const auto& part : parts) channels.insert(part.begin(), part.end());
  state->channels.assign(channels.begin(), channels.end());
  // A stop during the first pass leaves nothing to read.
  const std::span<const std::uint64_t> rest =
      stopped ? std::span<const std::uint64_t>() : std::span<const std::uint64_t>(state->indices);
  state->series = std::make_unique<Corrected>(state->acq, rest, state->corrections, observer);
  return RowBatches(std::move(state));
}

const std::vector<std::size_t>& RowBatches::channels() const { return state_->channels; }
bool RowBatches::timing() const { return state_->timing; }

bool RowBatches::next(RowColumns& out, std::size_t min_rows) {
  State& s = *state_;
  out = RowColumns{};
  out.channels.resize(s.channels.size());
  bool any = false;
  // At least one row is asked for, so `min_rows` 0 still reads an event. With `min_rows` 1000 and
  // 192 rows per event, the batch ends after 6 events at 1152 rows.
  while (out.rows() < std::max<std::size_t>(min_rows, 1)) {
    auto next = s.series->next_into(s.scratch);
    if (!next) break;
    // An event left out takes no position, so `evt_num` counts only the events that were kept.
    if (!*next) continue;
    out.append(s.scratch, s.channels, s.corrections.params.samples, s.timing, s.position++,
               s.series->last_index());
    // Set even when the event added no rows, so a true result can come with an empty table.
    any = true;
  }
  return any;
}

}  // namespace tarn
