// Export of an acquisition's events to comma-separated files.
//
// The chosen indices are split into groups of `group_size` (the Python layer uses 1000);
// group k goes to "{acquisition name} (chunk {k}).csv" in the output directory, replacing
// any file of that name. Each event becomes a block of rows: one row per sample position of
// every window that any channel of the event read (window lists merged by
// `merge_window_labels`), with the columns acq_num, evt_num and, per channel that has values
// in some event of the file, windnum_ch{c}, data_ch{c}, time_ch{c} (and timing_ch{c} for
// gralionv1_evalr2). Numbers are written as the shortest text that reads back to the same
// 32-bit float, without exponent. Events that cannot be fetched or parsed, and events whose
// pedestal correction fails, are left out silently.
//
// Thread safety: the functions share no state; concurrent exports must write different files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "acq/acquisition.h"
#include "acq/event_rows.h"
#include "acq/event_series.h"
#include "acq/parse/event.h"
#include "acq/pedestal.h"

namespace tarn {

enum class ExportErrorKind : std::uint8_t {
  InvalidPath,
  AccessDenied,
  InvalidFormat,
  InvalidOptions,
  Csv,
  Parsing,
  AcquisitionAccess,
  Unknown,
};

class ExportError {
 public:
  using Kind = ExportErrorKind;

  ExportError(Kind kind, std::string detail = {})  // NOLINT(google-explicit-constructor)
      : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // The underlying cause (the writer's system error, the parsing or metadata error), which
  // the display text leaves out.
  const std::string& detail() const { return detail_; }
  std::string_view message() const;

  friend bool operator==(const ExportError& e, Kind k) { return e.kind_ == k; }

 private:
  Kind kind_;
  std::string detail_;
};
std::string_view message(ExportErrorKind kind);

inline constexpr std::size_t kCsvGroupSize = 1000;

// Exports `indices` of `acq`, parsed with the parameters and corrected with the pedestals of
// `corrections`, into `out_dir`. An empty index list creates no file; a model without a
// parser fails with `Parsing` before any file is created. The observer, when given, is told
// of every event left out and of the indices done over the whole export; when it stops the
// export, the file in progress is written with the events read so far and no further file
// is begun.
tl::expected<void, ExportError> export_csv_from_acq(const Acquisition& acq,
                                                    std::span<const std::uint64_t> indices,
                                                    const Corrections& corrections,
                                                    const std::filesystem::path& out_dir,
                                                    std::size_t group_size = kCsvGroupSize,
                                                    SeriesObserver* observer = nullptr);

// Exports one group of indices to the file `file`; `stopped` (when given) tells whether the
// observer ended the group early.
tl::expected<void, ExportError> export_chunk(
    const Acquisition& acq, std::span<const std::uint64_t> group, const Corrections& corrections,
    const std::filesystem::path& file, SeriesObserver* observer = nullptr, bool* stopped = nullptr);

// The CSV text of `records` (header and rows) as `export_chunk` writes it.
std::string events_to_csv(std::span<const Event> records, const Params& params);

// Writes the shortest decimal text that reads back as `value`, without exponent, into
// `out` (at least kMaxFloatText bytes); returns the end.
inline constexpr std::size_t kMaxFloatText = 64;
char* format_float(char* out, float value);

}  // namespace tarn
