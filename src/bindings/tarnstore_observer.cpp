// Progress, skips and Ctrl+C of long reads, handed to Python callers.
#include <utility>

#include "bindings/tarnstore_bindings.h"

namespace tarn::bindings {

namespace {
// Checking the clock on every event would cost more than the events; every 64th is enough
// to keep the calls about a tenth of a second apart.
constexpr unsigned kEventsPerClockCheck = 64;
constexpr auto kDeliveryInterval = std::chrono::milliseconds(100);
}  // namespace

PythonObserver::PythonObserver(std::uint64_t total, py::object progress, py::object on_skip,
                               bool keep_skipped)
    : total_(total),
      progress_(progress.is_none() ? py::object() : std::move(progress)),
      on_skip_(on_skip.is_none() ? py::object() : std::move(on_skip)),
      keep_skipped_(keep_skipped),
      last_(std::chrono::steady_clock::now()) {}

void PythonObserver::skipped(const SkippedEvent& event) {
  if (on_skip_) pending_.push_back(event);
  if (keep_skipped_) kept_.push_back(event);
}

bool PythonObserver::advanced(std::uint64_t done) {
  done_ = done;
  if (error_) return false;
  if (--countdown_ > 0) return true;
  countdown_ = kEventsPerClockCheck;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < kDeliveryInterval) return true;
  last_ = now;
  py::gil_scoped_acquire gil;
  return deliver();
}

bool PythonObserver::deliver() {
  if (error_) return false;
  try {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    std::vector<SkippedEvent> pending;
    pending.swap(pending_);
    for (const auto& e : pending) on_skip_(e.index, skip_reason_text(e.reason));
    if (progress_) progress_(done_, total_);
  } catch (py::error_already_set& e) {
    error_.emplace(std::move(e));
    return false;
  }
  return true;
}

void PythonObserver::finish() {
  if (!error_) {
    deliver();
    if (!error_) return;
  }
  // Stopped by Ctrl+C or a callback's exception: the callers still learn of the last skips
  // and of how far the read got, which is exactly what it delivered (the interruption may
  // have come before the last delivery), then the exception is raised.
  py::error_already_set error = std::move(*error_);
  error_.reset();
  try {
    std::vector<SkippedEvent> pending;
    pending.swap(pending_);
    for (const auto& e : pending) on_skip_(e.index, skip_reason_text(e.reason));
    if (progress_) progress_(done_, total_);
  } catch (py::error_already_set&) {
    // The first exception is the one raised.
  }
  throw error;
}

}  // namespace tarn::bindings
