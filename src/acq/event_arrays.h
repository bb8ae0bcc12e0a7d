// A series of parsed events as dense arrays, for analysis with array libraries.
//
// Every event that can be fetched, parsed and (with pedestals) corrected becomes one row;
// `index[row]` is its index in the acquisition. The arrays are row-major:
//   samples        float    [events][channels][positions]  NaN where the event has no value
//   mask           uint8    [events][channels][positions]  1 where `samples` has no value
//   time           int32    [events][channels][positions]  -1 where the event has no time
//   window_labels  int32    [events][channels][windows]    -1 where no window was read
//   timing         int64    [events][channels][windows]    -1 where none (models with timing)
// `channels` is the largest number of channel slots of any kept event, `positions` the longest
// value or time list, `windows` the longest label (or timing) list. A channel's values stay in
// the record's order (window by window in the order of its labels), from position 0.
// Events left out are told to the observer, as the exports tell them.
//
// Thread safety: touches only the disk and its own values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "acq/acquisition.h"
#include "acq/event_series.h"
#include "acq/pedestal.h"

namespace tarn {

struct EventArrays {
  std::size_t events = 0;
  std::size_t channels = 0;
  std::size_t positions = 0;
  std::size_t windows = 0;
  bool has_timing = false;
  std::vector<std::uint64_t> index;
  std::vector<float> samples;
  std::vector<std::uint8_t> mask;
  std::vector<std::int32_t> time;
  std::vector<std::int32_t> window_labels;
  std::vector<std::int64_t> timing;
};

// `UnsupportedModel` for a model without a parser, before anything is read.
tl::expected<EventArrays, ParsingError> read_event_arrays(const Acquisition& acq,
                                                          std::span<const std::uint64_t> indices,
                                                          const Corrections& corrections,
                                                          SeriesObserver* observer = nullptr);

}  // namespace tarn
