// A series of parsed events as dense arrays, for analysis with array libraries.
//
// Every event that can be fetched, parsed and (with pedestals) corrected becomes one row;
// `index[row]` is its index in the acquisition. The arrays are row-major:
//   samples        float    [events][channels][positions]  NaN where the event has no value
//   mask           uint8    [events][channels][positions]  1 where `samples` has no value
//   time           int32    [events][channels][positions]  -1 where the event has no time
//   window_labels  int32    [events][channels][windows]    -1 where no window was read
//   timing         int64    [events][channels][windows]    -1 where none (models with timing)
// `channels` runs up to the last channel slot that holds anything in any kept event (slots
// after it, empty in every event, are left out), `positions` the longest
// value or time list, `windows` the longest label (or timing) list. A channel's values stay in
// the record's order (window by window in the order of its labels), from position 0.
// Events left out are told to the observer, as the exports tell them.
//
// The read runs in two passes: one that fetches, parses and corrects every event to learn
// which are kept and the shape, and one that parses the kept events again straight into the
// arrays, on several threads; every cell is written once, so the cost is close to that of
// touching the arrays' memory.
//
// Thread safety: touches only the disk and its own values.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "acq/acquisition.h"
#include "acq/event_series.h"
#include "acq/pedestal.h"

namespace tarn {

// Memory for a `Buffer` of `bytes` (nullptr for 0); throws std::bad_alloc when there is none.
void* allocate_buffer(std::size_t bytes);

// An array of trivially copyable values that is not zeroed when made (every cell is written).
// Large ones ask for huge pages: the arrays are written once, and the cost of first touching
// their memory, page by page, is most of the cost of filling them.
template <class T>
struct Buffer {
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T[], Free> data;
  std::size_t size = 0;

  explicit Buffer(std::size_t n = 0)
      : data(static_cast<T*>(allocate_buffer(n * sizeof(T)))), size(n) {}
};

struct EventArrays {
  std::size_t events = 0;
  std::size_t channels = 0;
  std::size_t positions = 0;
  std::size_t windows = 0;
  bool has_timing = false;
  std::vector<std::uint64_t> index;
  Buffer<float> samples;
  Buffer<std::uint8_t> mask;
  Buffer<std::int32_t> time;
  Buffer<std::int32_t> window_labels;
  Buffer<std::int64_t> timing;
};

// `UnsupportedModel` for a model without a parser, before anything is read.
tl::expected<EventArrays, ParsingError> read_event_arrays(const Acquisition& acq,
                                                          std::span<const std::uint64_t> indices,
                                                          const Corrections& corrections,
                                                          SeriesObserver* observer = nullptr);

}  // namespace tarn
