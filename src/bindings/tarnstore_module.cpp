// The tarnstore extension module: one register call per class or group of functions.
#include <pybind11/pybind11.h>

#include "acq/pedestal.h"
#include "bindings/tarnstore_bindings.h"

PYBIND11_MODULE(_tarnstore, m) {
  namespace py = pybind11;
  // Docstrings carry their own text signatures ("name(args)\n--\n\n..."), which Python
  // turns into __text_signature__.
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Read, parse and export acquisition directories.";
  tarn::bindings::register_errors(m);
  tarn::bindings::register_acquisition(m);
  tarn::bindings::register_iter_events(m);
  tarn::bindings::register_functions(m);
  tarn::bindings::register_arrays(m);
  tarn::bindings::register_event_stream(m);
  // The inflation bound of misc data, shared with the Python loader so both refuse alike.
  m.attr("_MAX_INFLATED_SIZE") = tarn::kMaxInflatedSize;
}
