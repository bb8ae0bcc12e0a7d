// How parsed events become the rows of the table exports (CSV text and typed columns).
//
// Each event becomes a block of rows, one per sample position of every window that any
// channel of the event read (the channels' window lists merged by `merge_window_labels`).
// A listed channel that has values fills one contiguous run of rows starting at the block
// of its first window label: row start + q holds its window label q / samples, its value q
// and its time q (each only while the channel has that many), and for models with timing
// the timing value of window q / samples. Rows before the run, and cells past the end of a
// list, have no value. Channels listed but without values in this event have no value in
// any row. `export_channels` lists the channels that have values in any record.
//
// `RowColumns` gathers such rows as typed columns with validity flags, for columnar files;
// `RowBatches` reads a series of events into them batch by batch, listing the channels in a
// first pass so that every batch has the same columns.
//
// Thread safety: plain functions and values; a `RowBatches` is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "acq/acquisition.h"
#include "acq/event_series.h"
#include "acq/metadata.h"
#include "acq/parse/event.h"
#include "acq/pedestal.h"

namespace tarn {

// The cells of one listed channel in one event.
struct ChannelRows {
  bool present = false;
  std::uint64_t start = 0;
  const std::vector<std::uint16_t>* labels = nullptr;
  const std::vector<float>* data = nullptr;
  const std::vector<std::uint16_t>* time = nullptr;
  const std::vector<std::uint32_t>* timing = nullptr;
};

struct EventRows {
  std::uint64_t rows = 0;
  std::vector<ChannelRows> channels;  // one per listed channel, in list order
};

// One list of window labels in which every channel's labels occur in that channel's order,
// taking wrap-around of the window ring into account.
std::vector<std::uint16_t> merge_window_labels(const PerChannel<std::uint16_t>& window_labels);

// The row layout of `record` for the listed `channels`. The record must outlive the result.
EventRows event_rows(const Event& record, std::span<const std::size_t> channels,
                     std::uint64_t samples);

// The sorted channel numbers that have values in at least one of `records`.
std::vector<std::size_t> export_channels(std::span<const Event> records);

// Whether the model string's events carry timing columns.
bool model_has_timing(const Params& params);

struct RowColumns {
  struct Channel {
    std::vector<std::uint16_t> windnum;
    std::vector<std::uint8_t> windnum_valid;
    std::vector<float> data;
    std::vector<std::uint8_t> data_valid;
    std::vector<std::uint16_t> time;
    std::vector<std::uint8_t> time_valid;
    std::vector<std::uint32_t> timing;  // only filled for models with timing
    std::vector<std::uint8_t> timing_valid;
  };
  // Per row: the event's position among the events written, and its index in the acquisition.
  std::vector<std::int64_t> evt_num;
  std::vector<std::uint64_t> event_index;
  std::vector<Channel> channels;

  std::size_t rows() const { return evt_num.size(); }
  // Appends the rows of `record`; `channels` must be the list this table was made for.
  void append(const Event& record, std::span<const std::size_t> listed, std::uint64_t samples,
              bool timing, std::int64_t position, std::uint64_t index);
};

class RowBatches {
 public:
  // Lists the channels over all of `indices` (a first pass that fetches, parses and corrects
  // every event) and gets ready to read them. Fails with `UnsupportedModel` for a model
  // without a parser. The observer (may be null) is told of every skip and of progress in
  // the second pass only; in the first pass it can still stop the read.
  static tl::expected<RowBatches, ParsingError> open(Acquisition acq,
                                                     std::vector<std::uint64_t> indices,
                                                     Corrections corrections,
                                                     SeriesObserver* observer);

  const std::vector<std::size_t>& channels() const;
  bool timing() const;
  // Replaces `out` by the rows of the next events, whole events until at least `min_rows`
  // rows; false when no event was left to read (or the observer stopped the read).
  bool next(RowColumns& out, std::size_t min_rows);

 private:
  struct State;
  explicit RowBatches(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;

 public:
  RowBatches(RowBatches&&) noexcept;
  RowBatches& operator=(RowBatches&&) noexcept;
  ~RowBatches();
};

}  // namespace tarn
