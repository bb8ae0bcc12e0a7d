// Shared pieces of the tarnstore extension: the state behind a Python `Acquisition`, the
// conversions between Python and core values, the mapping of core errors to Python
// exceptions, and one register_* function per class or group of functions.
//
// Thread safety: everything here runs with the interpreter lock held, except
// `export_acquisition_csv`, which the export calls after releasing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>
#include <tl/expected.hpp>

#include "acq/acquisition.h"
#include "acq/event_series.h"
#include "acq/metadata.h"
#include "acq/parse/event.h"
#include "acq/parse/parser.h"

namespace tarn::bindings {

namespace py = pybind11;

// A path argument: the text as the caller gave it (str or path-like) and the file-system
// path it names (encoded with the file-system encoding, so undecodable names round-trip).
struct PathArgument {
  py::str text;
  std::filesystem::path path;
};
PathArgument to_path_argument(const py::handle& value);
py::str path_to_str(const std::filesystem::path& path);

// Why one event could not be delivered.
using EventFailure = std::variant<AcquisitionError, ParsingError>;

// What a Python `Acquisition` holds, fixed at construction.
class AcquisitionObject {
 public:
  // The construction algorithm: open, read "metadata.yml", yaml.safe_load it, parse it as
  // `Metadata`. Raises the mapped exception on failure.
  static AcquisitionObject open(const PathArgument& root);
  // As `open` for an already opened handle.
  static AcquisitionObject from_handle(Acquisition handle, py::str path_text);

  const Acquisition& handle() const { return handle_; }
  // Raises ValueError "I/O operation on closed acquisition" once `close` was called on this
  // object or any copy of it.
  void require_open() const;
  const py::str& path_text() const { return path_text_; }
  const py::object& metadata() const { return metadata_; }
  const Params& params() const { return params_; }

  // Event `index` parsed into the dictionary of a parsed event.
  tl::expected<py::object, EventFailure> parsed_event(std::uint64_t index) const;

 private:
  AcquisitionObject(Acquisition handle, py::str path_text, Params params, py::object metadata);

  Acquisition handle_;
  py::str path_text_;
  Params params_;
  tl::expected<Parser, ParsingError> parser_;
  py::object metadata_;
  // Reused between events so that parsing allocates little.
  mutable Event scratch_;
};

// A new Python `IterEvents` at index 0 over `acquisition` (a Python `Acquisition`).
py::object new_iter_events(py::object acquisition);

// Tells Python callers how a long read goes: `progress(done, total)` and `on_skip(index,
// reason)` (either may be None) are called with the interpreter lock, at most about ten
// times a second while the read runs without it, and once more by `finish`. Each time,
// pending signals are checked too, so Ctrl+C (or an exception from a callback) stops the
// read; `finish` then raises it, after a last call of both with the skips and the count the
// read really got to (a stopped read keeps everything it was told of, so callers can report
// exactly what it delivered). Made, finished and destroyed with the interpreter lock
// held; `skipped` and `advanced` are called from the reading thread with or without it.
class PythonObserver final : public SeriesObserver {
 public:
  PythonObserver(std::uint64_t total, py::object progress, py::object on_skip,
                 bool keep_skipped = false);
  void skipped(const SkippedEvent& event) override;
  bool advanced(std::uint64_t done) override;
  void finish();
  // Every skip, when made with `keep_skipped`.
  const std::vector<SkippedEvent>& kept_skips() const { return kept_; }

 private:
  bool deliver();

  std::uint64_t total_;
  std::uint64_t done_ = 0;
  py::object progress_;
  py::object on_skip_;
  bool keep_skipped_;
  std::vector<SkippedEvent> pending_;
  std::vector<SkippedEvent> kept_;
  std::optional<py::error_already_set> error_;
  std::chrono::steady_clock::time_point last_;
  unsigned countdown_ = 1;
};

// The text a caller sees for a left-out event: the message of the exception that reading it
// alone would raise ("Failed to parse event: ...", "Index out of bounds", ...).
std::string skip_reason_text(const SkipReason& reason);
std::string failure_text(const EventFailure& failure);

// The Python dictionary of a parsed event.
py::object event_to_dict(const Event& event);

// Exceptions of the mapping tables; each call raises.
[[noreturn]] void raise_error(const AcquisitionError& error);
[[noreturn]] void raise_error(const MetadataError& error);
[[noreturn]] void raise_error(ParsingError error);
[[noreturn]] void raise_error(const EventFailure& failure);
// acquisition.ExportError "Could not export: {text}", with the attribute `filename` when
// the failure concerns a path (not None).
[[noreturn]] void raise_export_error(std::string_view display_text,
                                     const py::object& filename = py::none());
// FileNotFoundError(ENOENT, "Invalid path", path): the message names the path.
[[noreturn]] void raise_invalid_path(const py::str& path);
[[noreturn]] void raise_with(PyObject* type, const std::string& text);

void register_errors(py::module_& m);
void register_acquisition(py::module_& m);
void register_iter_events(py::module_& m);
void register_functions(py::module_& m);
void register_arrays(py::module_& m);
void register_event_stream(py::module_& m);

}  // namespace tarn::bindings
