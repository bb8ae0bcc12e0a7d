// Pedestals measured from an acquisition: the mean of every cell (channel, window label,
// sample position) over a series of events, with the number of values that went into it and
// their RMS about the mean, the cell's noise.
//
// The result is laid out as the pedestal reader takes it: [channel][window label][sample
// position], row-major, `channels` the last channel slot holding values in any event (as
// `read_event_arrays` sizes its channel axis), `windows` the params' window count or one past
// the highest label seen if higher, `samples` the params' sample count. A cell no event read
// has count 0 and NaN for mean and RMS. Values of a channel are assigned to cells as pedestal
// correction assigns them (value j: window label j / samples, position j % samples), and the
// events are read uncorrected.
//
// The events are read on several threads (see parallel_scan.h); each keeps sums in double
// precision, merged once at the end.
//
// Thread safety: touches only the disk and its own values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "acq/acquisition.h"
#include "acq/event_series.h"
#include "acq/metadata.h"
#include "acq/parse/event.h"

namespace tarn {

struct PedestalMeasurement {
  std::size_t events = 0;  // events that were read and went into the sums
  std::size_t channels = 0;
  std::size_t windows = 0;
  std::size_t samples = 0;
  std::vector<float> mean;            // channels * windows * samples
  std::vector<float> rms;             // likewise
  std::vector<std::uint64_t> counts;  // likewise
};

// `UnsupportedModel` for a model without a parser, before anything is read. Events that
// cannot be fetched or parsed are told to the observer as skipped.
tl::expected<PedestalMeasurement, ParsingError> compute_pedestals(
    const Acquisition& acq, const Params& params, std::span<const std::uint64_t> indices,
    SeriesObserver* observer = nullptr);

}  // namespace tarn
