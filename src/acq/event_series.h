// What a long read of many events (an export, a fill of arrays) tells its caller while it
// runs: every event it leaves out and why, and how far it has come; and how the caller
// stops it early.
//
// An event is left out when it cannot be fetched (`AcquisitionError`), cannot be parsed
// (`ParsingError`) or its pedestals do not fit it (`CorrectionError`). Nothing is left out
// without `skipped` being called for it first.
//
// Thread safety: an observer is called only from the thread running the read, one call at
// a time; what it does with the calls (queue them for another thread) is its own affair.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "acq/error.h"
#include "acq/parse/event.h"

namespace tarn {

enum class CorrectionError : std::uint8_t { ShapeMismatch };
std::string_view message(CorrectionError e);

using SkipReason = std::variant<AcquisitionError, ParsingError, CorrectionError>;

struct SkippedEvent {
  std::uint64_t index;
  SkipReason reason;
};

class SeriesObserver {
 public:
  virtual ~SeriesObserver() = default;
  virtual void skipped(const SkippedEvent& event) = 0;
  // Called after each index has been dealt with (kept or left out), with the number dealt
  // with so far. Returning false stops the read after that index: what was read stays
  // and is delivered (written, returned) as if the indices ended there.
  virtual bool advanced(std::uint64_t done) = 0;
};

}  // namespace tarn
