// Module functions of tarnstore: listing and testing acquisition directories, CSV export.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <pybind11/stl.h>

#include "acq/export_job.h"
#include "bindings/tarnstore_bindings.h"

namespace tarn::bindings {

namespace {

// Lists and tests acquisition directories and exports events to CSV for Python callers. Path
// arguments first pass through to_path_argument, which yields the native path and the text used in
// messages. The export runs in the core without the interpreter lock, reaching Python only through
// its PythonObserver, and its result is turned into an exception once the lock is held again.
py::list list_acquisitions_py(const py::handle& root_dir) {
  const PathArgument root = to_path_argument(root_dir);
  py::list out;
  for (auto& handle : list_acquisitions(root.path)) {
    // Must come before the next statement, which moves the handle away.
    py::str text = path_to_str(handle.path());
    try {
      out.append(py::cast(AcquisitionObject::from_handle(std::move(handle), std::move(text))));
    } catch (py::error_already_set& e) {
      // Acquisitions that cannot be constructed are left out; interrupts and the like are not.
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  return out;
}

bool is_acquisition_py(const py::handle& path) {
  return is_acquisition(to_path_argument(path).path);
}

void export_csv_py(const AcquisitionObject& acq, const std::vector<std::uint64_t>& indices,
                   const py::handle& out_dir, bool pedestals_correction, py::object progress,
                   py::object on_skip) {
  // Converting the path can run a Python __fspath__ method, so the open check comes after it and
  // sees any change that method made.
  const PathArgument out = to_path_argument(out_dir);
  acq.require_open();
  // A copy taken under the lock: other Python threads may use the acquisition object while the
  // export runs.
  const Acquisition handle = acq.handle();
  PythonObserver observer(indices.size(), std::move(progress), std::move(on_skip));
  tl::expected<void, ExportJobError> result;
  {
    // Confined to this block, since finish and the raising below call into Python and need the
    // lock back.
    py::gil_scoped_release release;
    result = export_acquisition_csv(handle, indices, out.path, pedestals_correction, &observer);
  }
  // What was written stays; an interrupt or a callback's exception is raised once the file
  // in progress is complete.
  observer.finish();
  // Reached only if finish did not throw, so an interrupt or a callback's exception takes
  // precedence over a failed export.
  if (result) return;
  if (const auto* metadata = std::get_if<MetadataError>(&result.error())) raise_error(*metadata);
  const ExportError& error = std::get<ExportError>(result.error());
  // Only these two kinds concern the output directory: AccessDenied, for instance, sets filename
  // to the out_dir text, while other kinds pass None and leave it unset.
  const bool about_path =
      error == ExportErrorKind::InvalidPath || error == ExportErrorKind::AccessDenied;
  raise_export_error(error.message(), about_path ? py::object(out.text) : py::object(py::none()));
}

}  // namespace

void register_functions(py::module_& m) {
  m.def("list_acquisitions", &list_acquisitions_py, py::arg("root_dir"),
        "list_acquisitions(root_dir)\n--\n\nList all acquisitions in a directory.");
  m.def("is_acquisition", &is_acquisition_py, py::arg("path"),
        "is_acquisition(path)\n--\n\nCheck if a folder is a valid acquisition.");
  m.def("export_csv", &export_csv_py, py::arg("acq"), py::arg("indices"), py::arg("out_dir"),
        py::arg("pedestals_correction"), py::kw_only(), py::arg("progress") = py::none(),
        py::arg("on_skip") = py::none(),
        "export_csv(acq, indices, out_dir, pedestals_correction, *, progress=None, "
        "on_skip=None)\n--\n\n"
        "Export events to \"{name} (chunk {k}).csv\" files, 1000 events per file.\n\n"
        "Releases the interpreter lock for the whole export. ``progress(done, total)`` is called\n"
        "about ten times a second and at the end, ``on_skip(index, reason)`` for each event left\n"
        "out. Ctrl+C (or an exception from a callback) stops the export once the file in progress\n"
        "holds the events read so far, and is then raised.");
}

}  // namespace tarn::bindings
