// Python class tarnstore.Acquisition: construction from a path, metadata and misc data as
// Python objects, raw and parsed events by index or slice, and iteration.
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "acq/misc_data.h"
#include "acq/pedestal.h"
#include "bindings/tarnstore_bindings.h"

namespace tarn::bindings {

namespace {

// Functions of modules imported on first use and kept for the life of the process; a failed
// import propagates and is tried again next time.
py::object yaml_safe_load() {
  // A raw pointer instead of a static py::object, whose destructor would run at process exit, when
  // the interpreter may already be gone. The reference given up by release() is never returned.
  // The pointer is assigned only after the import succeeded, so a throw leaves it null.
  static PyObject* safe_load = nullptr;
  if (!safe_load)
    safe_load = py::object(py::module_::import("yaml").attr("safe_load")).release().ptr();
  return py::reinterpret_borrow<py::object>(safe_load);
}

py::object misc_data_loader() {
  static PyObject* load = nullptr;
  if (!load)
    load = py::object(py::module_::import("tarnstore._unpickle").attr("load_misc_data"))
               .release()
               .ptr();
  return py::reinterpret_borrow<py::object>(load);
}

// An event index argument: a non-negative int (OverflowError for a negative one, as Python's
// own conversion to an unsigned number says).
std::uint64_t to_event_index(const py::handle& value) {
  // Accepts int and whatever offers __index__, such as NumPy integers; a float is refused with
  // TypeError.
  py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!as_int) throw py::error_already_set();
  const unsigned long long index = PyLong_AsUnsignedLongLong(as_int.ptr());
  // The error value equals the largest valid result, 2**64 - 1, so only a pending exception tells
  // the two apart.
  if (index == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    throw py::error_already_set();
  return index;
}

std::uint64_t event_count(const AcquisitionObject& acq) {
  acq.require_open();
  auto count = acq.handle().len();
  if (!count) raise_error(count.error());
  return *count;
}

// Tests for a closed acquisition at every event, so a slice in progress stops with ValueError if
// the acquisition is closed meanwhile.
py::object parsed_or_raise(const AcquisitionObject& acq, std::uint64_t index) {
  acq.require_open();
  auto event = acq.parsed_event(index);
  if (!event) raise_error(event.error());
  return std::move(*event);
}

// Integer keys count from the start only, while slice bounds may be negative as in Python. The
// event count is taken first, so a closed acquisition is reported before a bad key.
py::object get_item(const AcquisitionObject& acq, const py::handle& key) {
  const std::uint64_t count = event_count(acq);
  if (PySlice_Check(key.ptr())) {
    Py_ssize_t start, stop, step;
    // A zero step fails here with Python's own ValueError, so the loop below always advances.
    if (PySlice_Unpack(key.ptr(), &start, &stop, &step) != 0) throw py::error_already_set();
    // Resolves negative and oversized bounds against the count: with 10 events, [-3:] becomes
    // start 7 and stop 10, and [5:99] stops at 10.
    PySlice_AdjustIndices(static_cast<Py_ssize_t>(count), &start, &stop, step);
    // Refuses reversed slices; for the remaining positive steps the adjusted bounds already lie in
    // 0..count.
    if (start < 0 || stop < 0 || step < 0) raise_with(PyExc_IndexError, "index out of bounds");
    // Every event of the slice is parsed before anything is returned; one that fails raises, and
    // the list is dropped.
    py::list events;
    for (Py_ssize_t i = start; i < stop; i += step)
      events.append(parsed_or_raise(acq, static_cast<std::uint64_t>(i)));
    return events;
  }
  py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(key.ptr()));
  if (!as_int) {
    // The pending error has to be cleared before it is replaced by one that names both accepted
    // kinds of key.
    PyErr_Clear();
    raise_with(PyExc_TypeError, "index must be an int or a slice");
  }
  int overflow = 0;
  // Overflow is -1 or 1 for ints outside 64 signed bits. Negative keys of any size, -1 included,
  // give IndexError instead of counting from the end.
  const long long index = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
  if (overflow < 0 || (overflow == 0 && index < 0))
    raise_with(PyExc_IndexError, "index out of bounds");
  // Beyond 63 bits no event exists; the library says so in its own words.
  if (overflow > 0) raise_error(AcquisitionError(AcquisitionErrorKind::IndexOutOfBounds));
  return parsed_or_raise(acq, static_cast<std::uint64_t>(index));
}

py::object raw_event(const AcquisitionObject& acq, const py::handle& index_arg) {
  // The argument is converted before the open check, so a wrong index type is reported even on a
  // closed acquisition.
  const std::uint64_t index = to_event_index(index_arg);
  acq.require_open();
  auto bytes = acq.handle().get(index);
  if (!bytes) raise_error(bytes.error());
  py::dict out;
  out["rawdata"] = py::bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Both numbers are the requested index, not values read from the event's bytes.
  py::int_ number(index);
  out["pkg_num"] = number;
  out["event_num"] = number;
  return out;
}

py::object load_misc_data(const AcquisitionObject& acq, MiscDataKind kind) {
  acq.require_open();
  auto bytes = acq.handle().misc_data(kind);
  if (!bytes) {
    // Misc data that was never stored is an ordinary case and reads as None; every other failure
    // raises.
    if (bytes.error() == AcquisitionErrorKind::NoSuchMiscData) return py::none();
    raise_error(bytes.error());
  }
  py::bytes blob(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Nothing is cached in this function: each access reads the blob and decodes it again, so two
  // reads of a property need not give the same object.
  return misc_data_loader()(blob);
}

py::object params_of(const AcquisitionObject& acq) {
  const py::object& metadata = acq.metadata();
  if (!PyDict_Check(metadata.ptr())) raise_with(PyExc_TypeError, "metadata is not a dict");
  // Returns a borrowed reference, or null both for a missing key and for a failed lookup; only the
  // pending exception separates the two.
  PyObject* params = PyDict_GetItemWithError(metadata.ptr(), py::str("params").ptr());
  if (!params) {
    if (PyErr_Occurred()) throw py::error_already_set();
    // The key itself is the exception's argument, as with a plain dict lookup.
    PyErr_SetObject(PyExc_KeyError, py::str("params").ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(params);
}

}  // namespace

// The parser is built from the member `params_`, since the parameter has been moved from by then;
// `params_` must therefore stay declared before `parser_`. A parser that cannot be built does not
// fail the construction: its error is kept, and parsed_event reports it.
AcquisitionObject::AcquisitionObject(Acquisition handle, py::str path_text, Params params,
                                     py::object metadata)
    : handle_(std::move(handle)),
      path_text_(std::move(path_text)),
      params_(std::move(params)),
      parser_(Parser::for_params(params_)),
      metadata_(std::move(metadata)) {}

void AcquisitionObject::require_open() const {
  if (handle_.closed()) raise_with(PyExc_ValueError, "I/O operation on closed acquisition");
}

AcquisitionObject AcquisitionObject::open(const PathArgument& root) {
  auto handle = Acquisition::open(root.path);
  if (!handle) {
    // This case shows the path as the caller wrote it, so it cannot go through the general error
    // conversion, which gets only the error.
    if (handle.error() == AcquisitionErrorKind::InvalidPath) raise_invalid_path(root.text);
    raise_error(handle.error());
  }
  return from_handle(std::move(*handle), root.text);
}

// Parses the metadata twice, with PyYAML for the object Python sees and with Metadata::from_yaml
// for the parameters the parser needs. Both must succeed. The text is read before the handle is
// moved into the result.
AcquisitionObject AcquisitionObject::from_handle(Acquisition handle, py::str path_text) {
  auto text = handle.metadata_str();
  if (!text) raise_error(text.error());
  py::object loaded = yaml_safe_load()(py::str(*text));
  // The text just read is the file's content, so it is parsed directly instead of being
  // read a second time.
  auto metadata = Metadata::from_yaml(*text);
  if (!metadata) raise_error(metadata.error());
  return AcquisitionObject(std::move(handle), std::move(path_text), std::move(metadata->params),
                           std::move(loaded));
}

// The event is read before the parser is looked at, so a bad index is reported as such even when
// no parser could be built. Parsing overwrites `scratch_`, which is shared by all calls on this
// object, so two calls must not run at once.
tl::expected<py::object, EventFailure> AcquisitionObject::parsed_event(std::uint64_t index) const {
  auto bytes = handle_.get(index);
  if (!bytes) return tl::unexpected(EventFailure(bytes.error()));
  if (!parser_) return tl::unexpected(EventFailure(parser_.error()));
  if (auto parsed = parser_->parse_into(*bytes, scratch_); !parsed)
    return tl::unexpected(EventFailure(parsed.error()));
  return event_to_dict(scratch_);
}

void register_acquisition(py::module_& m) {
  py::class_<AcquisitionObject>(m, "Acquisition",
                                "Python wrapper around an acquisition directory handle.")
      .def(py::init([](const py::object& root) {
             return AcquisitionObject::open(to_path_argument(root));
           }),
           py::arg("root"),
           "__init__(self, /, root)\n--\n\n"
           "Open an acquisition directory.\n\n"
           "Raises:\n"
           "    FileNotFoundError: \"Invalid path\" when ``root`` is not an acquisition.\n"
           "    OSError: when \"metadata.yml\" cannot be read.\n"
           "    acquisition.MetadataError: when the metadata cannot be processed.")
      .def_property_readonly(
          "is_valid", [](const AcquisitionObject& a) { return is_acquisition(a.handle().path()); },
          "Check if the folder is a valid acquisition.")
      .def_property_readonly(
          "path", [](const AcquisitionObject& a) { return a.path_text(); },
          "Get the path to the acquisition directory.")
      .def_property_readonly(
          "name",
          [](const AcquisitionObject& a) {
            auto name = a.handle().name();
            if (!name) raise_with(PyExc_ValueError, std::string(message(name.error())));
            return *name;
          },
          "Get the name of the acquisition.")
      .def_property_readonly(
          "chunk_count",
          [](const AcquisitionObject& a) {
            a.require_open();
            return a.handle().chunk_count();
          },
          "Get the number of chunks in the acquisition")
      .def_property_readonly(
          "total_size",
          [](const AcquisitionObject& a) {
            auto size = a.handle().total_size();
            if (!size) raise_error(size.error());
            return *size;
          },
          "Bytes of every file in the acquisition directory (apparent sizes).")
      .def_property_readonly(
          "space",
          [](const AcquisitionObject& a) {
            auto space = a.handle().space();
            if (!space) raise_error(space.error());
            py::dict out;
            out["used"] = space->used;
            out["allocated"] = space->allocated;
            return out;
          },
          "Bytes the files take: {\"used\": apparent sizes with each chunk counted up to the end "
          "of its content, \"allocated\": blocks the file system set aside}.")
      .def_property_readonly(
          "metadata", [](const AcquisitionObject& a) { return a.metadata(); },
          "Read the metadata from the acquisition.")
      .def_property_readonly("params", &params_of, "Get acquisition params.")
      .def_property_readonly(
          "readout_metadata",
          [](const AcquisitionObject& a) {
            return load_misc_data(a, MiscDataKind::ReadoutMetadata);
          },
          "Read the readout metadata from the acquisition.")
      .def_property_readonly(
          "pedestals_calibration",
          [](const AcquisitionObject& a) {
            return load_misc_data(a, MiscDataKind::PedestalsCalibration);
          },
          "Read pedestals calibration from the acquisition.")
      .def_property_readonly(
          "adc_to_mv_calibration",
          [](const AcquisitionObject& a) {
            return load_misc_data(a, MiscDataKind::Adc2mvCalibration);
          },
          "Read ADC to mV calibration from the acquisition.")
      .def_property_readonly(
          "timing_calibration",
          [](const AcquisitionObject& a) {
            return load_misc_data(a, MiscDataKind::TimingCalibration);
          },
          "Read timing calibration from the acquisition.")
      .def("raw_event", &raw_event, py::arg("index"),
           "raw_event($self, index)\n--\n\nFetch a raw event as `bytes`.")
      .def(
          "parsed_event",
          [](const AcquisitionObject& a, const py::handle& index) {
            // The index is converted before the open check, as in raw_event.
            return parsed_or_raise(a, to_event_index(index));
          },
          py::arg("index"),
          "parsed_event($self, index)\n--\n\nFetch a parsed event. Requires `tarnlink` to be "
          "installed.")
      .def("__len__", [](const AcquisitionObject& a) { return event_count(a); })
      .def("__getitem__", &get_item, py::arg("key"))
      .def("__iter__",
           [](const AcquisitionObject& a) {
             // Makes iter() itself fail on a closed acquisition, before any iterator exists.
             a.require_open();
             // The iterator works on its own copy, so it never shares the scratch event of `a`.
             return new_iter_events(py::cast(AcquisitionObject(a)));
           })
      .def(
          "close", [](const AcquisitionObject& a) { a.handle().close(); },
          "close($self)\n--\n\nClose the chunk files this object keeps open, at once. Afterwards "
          "every\n"
          "call that reads events raises ValueError; iterators over it stop. Closing twice is "
          "allowed.")
      .def_property_readonly(
          "closed", [](const AcquisitionObject& a) { return a.handle().closed(); },
          "Whether `close` was called.")
      .def("__enter__",
           [](py::object self) {
             // Takes and returns the Python object itself, so `with` binds the same acquisition
             // that __exit__ later closes, not a copy.
             self.cast<const AcquisitionObject&>().require_open();
             return self;
           })
      .def("__exit__", [](const AcquisitionObject& a, const py::args&) { a.handle().close(); })
      .def_property_readonly(
          "has_pedestals",
          [](const AcquisitionObject& a) {
            a.require_open();
            // The handle is copied while the interpreter lock is still held; after the release
            // below, nothing here may touch Python objects. A failure to load the pedestals,
            // whatever its cause, gives False and raises nothing.
            const Acquisition handle = a.handle();
            py::gil_scoped_release release;
            return load_pedestals(handle).has_value();
          },
          "Whether the acquisition holds pedestals that correction can use (the same test the\n"
          "exports and `arrays` apply; without them, correction is silently not applied).");
}

}  // namespace tarn::bindings
