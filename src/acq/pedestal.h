// Pedestals (the per-cell baselines of a board's analog memory) and their subtraction from
// parsed events, plus the iterator that fetches, parses and corrects a series of events.
//
// The stored form is the misc data "pedestals_calibration": a gzip stream holding one Python
// pickle, decoded by the native pickle reader (nothing is executed). The pickled object is
// None (no pedestals), a mapping whose key "data" holds the values, or a one-element
// sequence holding them. The values are nested [channel][window label][sample position]:
// lists or tuples of numbers, NumPy arrays, or any mix of them. Anything else, bytes after
// the pickle, or a failure at any step gives no pedestals, which is not an error: callers
// then work uncorrected.
//
// Thread safety: `Pedestals` is a plain value; `correct` only reads it. A `Corrected`
// iterator is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "acq/acquisition.h"
#include "acq/event_series.h"
#include "acq/metadata.h"
#include "acq/parse/event.h"
#include "acq/parse/parser.h"

namespace tarn {

struct Pedestals {
  // [channel][window label][sample position]; inner lists may differ in length.
  std::vector<std::vector<std::vector<float>>> data;

  // Subtracts from every sample value of `event` the pedestal of its cell: value j of a
  // channel belongs to window label j / samples and sample position j % samples.
  // `ShapeMismatch` when a needed pedestal does not exist; values corrected before the
  // failure stay corrected.
  tl::expected<void, CorrectionError> correct(Event& event, const Params& params) const;
};

// The most a misc data blob may inflate to. A real calibration of the largest board (96
// channels, 512 windows, 64 samples as 32-bit floats) pickles to about 12 MiB; a few MB of
// gzip can claim gigabytes, so what inflates beyond this bound is refused before it can
// exhaust memory. The Python module refuses at the same bound.
inline constexpr std::size_t kMaxInflatedSize = std::size_t{256} << 20;

// Decompresses a gzip stream (several members in a row are accepted, as Python does);
// nullopt for a damaged stream or one that inflates to more than `limit` bytes. Memory stays
// within 1.5 times the limit however much the stream claims.
std::optional<Bytes> gunzip(std::span<const std::uint8_t> compressed,
                            std::size_t limit = kMaxInflatedSize);

// `data` as one gzip member, as Python's gzip.compress writes it.
Bytes gzip(std::span<const std::uint8_t> data);

// Pedestals from decompressed pickle bytes / from the stored (gzip) form / from the
// acquisition's misc data. nullopt means no usable pedestals.
std::optional<Pedestals> pedestals_from_pickle(std::span<const std::uint8_t> pickle);
std::optional<Pedestals> pedestals_from_gzip(std::span<const std::uint8_t> compressed);
std::optional<Pedestals> load_pedestals(const Acquisition& acq);

// What a correcting reader carries: the acquisition's params and, optionally, pedestals.
struct Corrections {
  Params params;
  std::optional<Pedestals> pedestals;
};

// Fetches, parses and (with pedestals) corrects the events of `indices` in order. Events that
// cannot be fetched or parsed are skipped (silently, or told to the observer); an event whose
// correction fails is yielded as the failure (and told to the observer as skipped). The
// acquisition, indices, corrections and observer must outlive the iterator.
class Corrected {
 public:
  Corrected(const Acquisition& acq, std::span<const std::uint64_t> indices,
            const Corrections& corrections, SeriesObserver* observer = nullptr);

  // The next event, or nullopt once the indices are exhausted or the observer stopped.
  std::optional<tl::expected<Event, CorrectionError>> next();
  // As `next`, filling `out` (whose lists are reused) instead of a new record.
  std::optional<tl::expected<void, CorrectionError>> next_into(Event& out);

  // The index of the event the last `next` delivered.
  std::uint64_t last_index() const { return last_index_; }
  // Whether the observer ended the series before the indices ran out.
  bool stopped() const { return stopped_; }
  // The number of indices dealt with so far.
  std::size_t done() const { return position_; }

 private:
  void skip(std::uint64_t index, SkipReason reason);
  // Tells the observer that one more index has been dealt with.
  void advance();

  const Acquisition& acq_;
  std::span<const std::uint64_t> indices_;
  std::size_t position_ = 0;
  const Corrections& corrections_;
  SeriesObserver* observer_;
  std::optional<Parser> parser_;
  std::optional<ParsingError> parser_error_;
  std::uint64_t last_index_ = 0;
  bool stopped_ = false;
};

}  // namespace tarn
