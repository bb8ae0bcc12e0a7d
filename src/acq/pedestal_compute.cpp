/*
 * Averages uncorrected events into one mean, RMS and count per cell. The scan hands each event to
 * `add`, which files the values in the jagged sums of one part. Once the scan has returned, the
 * largest extents among the parts give the shape of a dense block, the parts are added into it,
 * and the division comes last. Carrying sums instead of means up to that point makes the merge a
 * plain addition, whatever number of events each part saw.
 */
#include "acq/pedestal_compute.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "acq/parallel_scan.h"
#include "acq/parse/parser.h"
#include "acq/pedestal.h"

namespace tarn {

namespace {

// Totals from which mean and variance follow: the values 2 and 4 give sum 6, squares 20 and count
// 2, so the mean is 3 and the variance 20 / 2 - 9 = 1.
struct Cell {
  double sum = 0;
  double squares = 0;
  std::uint64_t count = 0;
};

// One part's sums, grown as its events reach further channels and labels.
struct Sums {
  std::size_t events = 0;
  std::vector<std::vector<std::vector<Cell>>> cells;  // [channel][label][position]
};

void add(Sums& sums, const Event& record, std::size_t samples) {
  ++sums.events;
  if (samples == 0) return;  // without a sample count no value has a cell
  const std::size_t slots = std::min(record.data.size(), record.window_labels.size());
  for (std::size_t c = 0; c < slots; ++c) {
    const auto& values = record.data[c];
    const auto& labels = record.window_labels[c];
    if (values.empty()) continue;
    // Grown after the check for values, so trailing channels without data do not widen the result.
    if (sums.cells.size() <= c) sums.cells.resize(c + 1);
    auto& channel = sums.cells[c];
    // Rounded up so that a partly filled last window counts: 130 values at 64 samples make 3
    // windows, the last with 2 values. Values beyond the last label are left out.
    const std::size_t windows = std::min(labels.size(), (values.size() + samples - 1) / samples);
    for (std::size_t w = 0; w < windows; ++w) {
      const std::size_t label = labels[w];
      if (channel.size() <= label) channel.resize(label + 1);
      auto& window = channel[label];
      if (window.size() < samples) window.resize(samples);
      const std::size_t start = w * samples;
      const std::size_t end = std::min(values.size(), start + samples);
      for (std::size_t j = start; j < end; ++j) {
        const double v = values[j];
        Cell& cell = window[j - start];
        cell.sum += v;
        cell.squares += v * v;
        ++cell.count;
      }
    }
  }
}

}  // namespace

tl::expected<PedestalMeasurement, ParsingError> compute_pedestals(
    const Acquisition& acq, const Params& params, std::span<const std::uint64_t> indices,
    SeriesObserver* observer) {
  auto parser = Parser::for_params(params);
  if (!parser) return tl::unexpected(parser.error());
  const std::size_t samples = static_cast<std::size_t>(params.samples);
  const Corrections uncorrected{params, std::nullopt};
  auto parts = scan_in_parallel<Sums>(
      acq, indices, uncorrected, observer,
      [samples](Sums& sums, const Event& record, std::uint64_t) { add(sums, record, samples); });

  PedestalMeasurement out;
  out.samples = samples;
  out.windows = static_cast<std::size_t>(params.windows);
  for (const Sums& part : parts) {
    out.events += part.events;
    out.channels = std::max(out.channels, part.cells.size());
    for (const auto& channel : part.cells) out.windows = std::max(out.windows, channel.size());
  }
  // Without any value there are no cells, so the params' window count is not reported either.
  if (out.channels == 0) out.windows = 0;
  const std::size_t n = out.channels * out.windows * out.samples;
  std::vector<Cell> total(n);
  for (const Sums& part : parts)
    for (std::size_t c = 0; c < part.cells.size(); ++c)
      for (std::size_t w = 0; w < part.cells[c].size(); ++w) {
        const auto& window = part.cells[c][w];
        // With 512 windows of 64 samples, channel 1, label 2 starts at (1 * 512 + 2) * 64 = 32896.
        Cell* into = total.data() + (c * out.windows + w) * out.samples;
        for (std::size_t s = 0; s < window.size(); ++s) {
          into[s].sum += window[s].sum;
          into[s].squares += window[s].squares;
          into[s].count += window[s].count;
        }
      }

  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  out.mean.resize(n);
  out.rms.resize(n);
  out.counts.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Cell& cell = total[i];
    out.counts[i] = cell.count;
    if (cell.count == 0) {
      out.mean[i] = out.rms[i] = kNan;
      continue;
    }
    const double mean = cell.sum / static_cast<double>(cell.count);
    // Rounding can leave a constant cell a hair below zero.
    const double variance =
        std::max(0.0, cell.squares / static_cast<double>(cell.count) - mean * mean);
    out.mean[i] = static_cast<float>(mean);
    out.rms[i] = static_cast<float>(std::sqrt(variance));
  }
  return out;
}

}  // namespace tarn
