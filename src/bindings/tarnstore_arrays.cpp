// Events as NumPy arrays: `Acquisition.arrays`, the typed row batches the Parquet export
// writes (`_RowBatches`), and pedestals measured from events (`compute_pedestals`) and stored
// (`Acquisition.set_pedestals`). The arrays are filled by the core without the interpreter lock and
// handed to NumPy without a copy.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "acq/event_arrays.h"
#include "acq/event_rows.h"
#include "acq/pedestal.h"
#include "acq/pedestal_compute.h"
#include "bindings/tarnstore_bindings.h"

namespace tarn::bindings {

namespace {

// The first value of a container that owns contiguous values: a vector or a `Buffer`.
template <class T>
T* first_value(std::vector<T>& values) {
  return values.data();
}
// The overload is picked by the container's type. `owning_array` also uses its return type to find
// the element type T, so a new kind of container needs only one more overload here to become
// usable.
template <class T>
T* first_value(Buffer<T>& values) {
  return values.data.get();
}

// A NumPy array of `dtype` (by default the values' own type) over `values`, which the
// array then owns: no copy is made.
template <class Owned>
py::array owning_array(Owned&& values, std::vector<py::ssize_t> shape,
                       std::optional<py::dtype> dtype = std::nullopt) {
  using T = std::remove_pointer_t<decltype(first_value(values))>;
  // The container itself moves to the heap, because the array outlives this call. `Owned` must
  // deduce to a plain type for `new` to compile, so callers have to pass an rvalue, normally with
  // std::move.
  auto* owned = new Owned(std::move(values));
  // The capsule becomes the array's base object. NumPy holds a reference to it, so the container
  // is deleted when the last array or view using the memory is gone.
  py::capsule owner(owned, [](void* p) { delete static_cast<Owned*>(p); });
  // An empty vector may return null from data(), and pybind11 treats a null pointer as a request
  // to allocate memory of its own. The address of this static is used instead; it stays valid for
  // the life of the process.
  static T empty{};
  T* data = first_value(*owned);
  // Without strides the layout is row-major, the last index moving fastest. A `dtype` passed in
  // converts nothing and only changes how the bytes are read, so its item size must equal that of
  // T.
  return py::array(dtype ? *dtype : py::dtype::of<T>(), std::move(shape), data ? data : &empty,
                   owner);
}

// The indices start .. stop - 1 of `count` events, the bounds resolved as a slice's are.
std::vector<std::uint64_t> index_range(const py::object& start, const py::object& stop,
                                       std::uint64_t count) {
  // The step is None, which unpacks to 1, so the indices always ascend without gaps.
  py::slice range(start, stop, py::none());
  Py_ssize_t first, end, step;
  // Bounds that are neither None nor integers make this fail with a Python error already set,
  // which is passed on as it is.
  if (PySlice_Unpack(range.ptr(), &first, &end, &step) != 0) throw py::error_already_set();
  // Negative bounds count from the end and bounds out of range are clamped. With 10 events, start
  // -3 and stop None become 7 and 10, which gives the indices 7, 8 and 9.
  PySlice_AdjustIndices(static_cast<Py_ssize_t>(count), &first, &end, step);
  std::vector<std::uint64_t> indices;
  // A start at or after the stop, such as 8 and 3, gives no indices rather than an error.
  for (Py_ssize_t i = first; i < end; ++i) indices.push_back(static_cast<std::uint64_t>(i));
  return indices;
}

// Both callers run this after releasing the interpreter lock, because loading the pedestals can
// read a file. It must therefore not touch Python objects such as the acquisition's metadata or
// path text.
Corrections corrections_of(const AcquisitionObject& acq, bool pedestals_correction) {
  Corrections corrections{acq.params(), std::nullopt};
  if (pedestals_correction) corrections.pedestals = load_pedestals(acq.handle());
  return corrections;
}

// "skipped" (int64 indices) and "skip_reasons" (their texts) into `out`.
void add_skipped(const std::vector<SkippedEvent>& skips, py::dict& out) {
  // The two results run in parallel: entry i of the array and entry i of the list describe the
  // same event. Without skips both are present but empty. Building them creates Python objects, so
  // the interpreter lock must be held.
  std::vector<std::int64_t> indices;
  py::list reasons;
  for (const auto& s : skips) {
    indices.push_back(static_cast<std::int64_t>(s.index));
    reasons.append(py::str(skip_reason_text(s.reason)));
  }
  // The length is taken before the move, which hands the vector's contents to the array.
  const auto n = static_cast<py::ssize_t>(indices.size());
  out["skipped"] = owning_array(std::move(indices), {n});
  out["skip_reasons"] = reasons;
}

// Bounds, observer and result are set up under the interpreter lock, the read runs without it, and
// the dictionary is built once it is held again.
py::dict arrays(const AcquisitionObject& acq, const py::object& start, const py::object& stop,
                bool pedestals_correction, py::object progress) {
  acq.require_open();
  auto count = acq.handle().len();
  if (!count) raise_error(count.error());
  const std::vector<std::uint64_t> indices = index_range(start, stop, *count);
  // The observer is given the number of requested events as its total. It keeps each skip so that
  // `add_skipped` can list them after the read.
  PythonObserver observer(indices.size(), std::move(progress), py::none(), /*keep_skipped=*/true);
  tl::expected<EventArrays, ParsingError> result;
  {
    py::gil_scoped_release release;
    const Corrections corrections = corrections_of(acq, pedestals_correction);
    result = read_event_arrays(acq.handle(), indices, corrections, &observer);
  }
  // This comes before the result is looked at, so that an interrupt or an exception from the
  // callback is raised instead of a partly filled result being returned. It calls Python, so it
  // has to stay outside the block above.
  observer.finish();
  if (!result) raise_error(result.error());
  EventArrays& a = *result;
  // The first dimension is the number of events delivered, which is smaller than the number
  // requested when some were skipped. `index` tells which event a row holds.
  const auto n = static_cast<py::ssize_t>(a.events), c = static_cast<py::ssize_t>(a.channels),
             p = static_cast<py::ssize_t>(a.positions), w = static_cast<py::ssize_t>(a.windows);
  py::dict out;
  // Indices stay far below 2^63, so their bytes read the same as int64.
  out["index"] = owning_array(std::move(a.index), {n}, py::dtype::of<std::int64_t>());
  // With 2 channels and 100 positions, the value of row 1, channel 1, position 5 lies at offset
  // 1*200 + 1*100 + 5 = 305.
  out["samples"] = owning_array(std::move(a.samples), {n, c, p});
  // NumPy's bool is one byte wide, so the mask's elements must be single bytes holding 0 or 1.
  out["mask"] = owning_array(std::move(a.mask), {n, c, p}, py::dtype("bool"));
  out["time"] = owning_array(std::move(a.time), {n, c, p});
  out["window_labels"] = owning_array(std::move(a.window_labels), {n, c, w});
  // Both branches are wrapped as py::object because the conditional operator needs one common
  // type. The key exists either way, so callers can test it for None.
  out["timing"] = a.has_timing ? py::object(owning_array(std::move(a.timing), {n, c, w}))
                               : py::object(py::none());
  add_skipped(observer.kept_skips(), out);
  return out;
}

// Follows the same sequence as `arrays`, but loads no corrections: pedestals have to be measured
// on values from which none were subtracted.
py::dict compute_pedestals_py(const AcquisitionObject& acq, const py::object& start,
                              const py::object& stop, py::object progress) {
  acq.require_open();
  auto count = acq.handle().len();
  if (!count) raise_error(count.error());
  const std::vector<std::uint64_t> indices = index_range(start, stop, *count);
  PythonObserver observer(indices.size(), std::move(progress), py::none(), /*keep_skipped=*/true);
  tl::expected<PedestalMeasurement, ParsingError> result;
  {
    py::gil_scoped_release release;
    result = compute_pedestals(acq.handle(), acq.params(), indices, &observer);
  }
  observer.finish();
  if (!result) raise_error(result.error());
  PedestalMeasurement& m = *result;
  // The three tables share this shape, so one cell has the same [channel][window][sample] index in
  // each. `owning_array` takes the shape by value, which leaves this one intact for the next call.
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(m.channels),
                                       static_cast<py::ssize_t>(m.windows),
                                       static_cast<py::ssize_t>(m.samples)};
  py::dict out;
  out["pedestals"] = owning_array(std::move(m.mean), shape);
  out["rms"] = owning_array(std::move(m.rms), shape);
  // Counts stay far below 2^63, so their bytes read the same as int64.
  out["counts"] = owning_array(std::move(m.counts), shape, py::dtype::of<std::int64_t>());
  out["events"] = m.events;
  add_skipped(observer.kept_skips(), out);
  return out;
}

py::object pickle_dumps() {
  static PyObject* dumps = nullptr;
  // The reference is released on purpose and never dropped, so no destructor touches Python after
  // the interpreter has shut down. If the import throws, the pointer stays null and the next call
  // tries again.
  if (!dumps) dumps = py::object(py::module_::import("pickle").attr("dumps")).release().ptr();
  // Borrowing adds a reference for the caller and leaves the cached one in place.
  return py::reinterpret_borrow<py::object>(dumps);
}

// The stored form the pedestal reader takes: {"data": float32 array} pickled, gzip-compressed.
// Protocol 4 keeps NumPy to the array constructor both readers accept.
void set_pedestals(const AcquisitionObject& acq, const py::object& pedestals) {
  acq.require_open();
  py::object values = pedestals;
  // The dictionary from `compute_pedestals` is unwrapped to its mean table. A dictionary without
  // that key is left as it is and then fails the conversion to an array below.
  if (PyDict_Check(pedestals.ptr()) && pedestals.contains("pedestals"))
    values = pedestals["pedestals"];
  // `ensure` returns an empty object on failure instead of throwing. `forcecast` permits
  // narrowing, so float64 input is rounded to float32, and `c_style` makes the data contiguous in
  // row-major order.
  auto table = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(values);
  if (!table) {
    PyErr_Clear();
    raise_with(PyExc_TypeError, "pedestals must be a numeric array");
  }
  if (table.ndim() != 3)
    raise_with(PyExc_ValueError,
               fmt::format("pedestals must have 3 dimensions (channel, window label, sample "
                           "position), not {}",
                           table.ndim()));
  py::dict stored;
  stored["data"] = table;
  py::bytes pickled = pickle_dumps()(stored, 4);
  // This is a view into the bytes object, not a copy. `pickled` must stay alive until gzip has
  // read it; as bytes are immutable, reading them without the interpreter lock is fine.
  const std::string_view raw = pickled;
  const Acquisition handle = acq.handle();
  tl::expected<void, AcquisitionError> written;
  {
    py::gil_scoped_release release;
    auto compressed =
        gzip(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    // The result is only stored here, because raising the matching Python exception needs the
    // interpreter lock, which returns at the end of this block.
    written = handle.set_misc_data(MiscDataKind::PedestalsCalibration, compressed);
  }
  if (!written) raise_error(written.error());
}

// Typed rows of the table export, batch by batch, for the Parquet writer in Python.
class RowBatchesObject {
 public:
  // The observer's total is read from `indices` before the vector is moved into the reader. Skips
  // are not kept here as they are in `arrays`; they reach Python through `on_skip`.
  RowBatchesObject(const AcquisitionObject& acq, std::vector<std::uint64_t> indices,
                   bool pedestals_correction, py::object progress, py::object on_skip)
      : observer_(indices.size(), std::move(progress), std::move(on_skip)) {
    acq.require_open();
    // The starting error is only a placeholder, replaced by the result of `open` before anything
    // reads it.
    tl::expected<RowBatches, ParsingError> opened = tl::unexpected(ParsingError::Unknown);
    {
      py::gil_scoped_release release;
      opened = RowBatches::open(acq.handle(), std::move(indices),
                                corrections_of(acq, pedestals_correction), &observer_);
    }
    // Throwing from the constructor means that no object exists without `batches_`, so the other
    // methods use it unchecked.
    if (!opened) raise_error(opened.error());
    batches_.emplace(std::move(*opened));
  }

  // Builds a new Python list on each call, so changing it does not affect the reader.
  py::list channels() const { return py::cast(batches_->channels()); }
  bool timing() const { return batches_->timing(); }

  // The next batch as a dict: "evt_num", "event_index", then per listed channel and column
  // name (windnum_ch{c}, data_ch{c}, time_ch{c}, timing_ch{c}) a pair (values, valid).
  // None at the end.
  py::object next_batch(std::size_t min_rows) {
    // Each call fills fresh columns, since the arrays returned take over their memory. Batches
    // handed out earlier therefore stay valid while later ones are read.
    RowColumns rows;
    bool more;
    {
      py::gil_scoped_release release;
      more = batches_->next(rows, min_rows);
    }
    // None says only that no more rows come. The caller still has to call `finish` to get the last
    // progress and any pending exception.
    if (!more) return py::none();
    const auto n = static_cast<py::ssize_t>(rows.rows());
    py::dict out;
    out["evt_num"] = owning_array(std::move(rows.evt_num), {n});
    out["event_index"] = owning_array(std::move(rows.event_index), {n});
    const auto& listed = batches_->channels();
    const py::dtype boolean("bool");
    // `rows.channels` is indexed by position in the list, while the keys carry the channel number.
    // With channels 0 and 3 listed, position 1 fills "windnum_ch3", "data_ch3" and "time_ch3".
    for (std::size_t p = 0; p < listed.size(); ++p) {
      RowColumns::Channel& ch = rows.channels[p];
      const std::size_t c = listed[p];
      out[py::str(fmt::format("windnum_ch{}", c))] =
          py::make_tuple(owning_array(std::move(ch.windnum), {n}),
                         owning_array(std::move(ch.windnum_valid), {n}, boolean));
      out[py::str(fmt::format("data_ch{}", c))] =
          py::make_tuple(owning_array(std::move(ch.data), {n}),
                         owning_array(std::move(ch.data_valid), {n}, boolean));
      out[py::str(fmt::format("time_ch{}", c))] =
          py::make_tuple(owning_array(std::move(ch.time), {n}),
                         owning_array(std::move(ch.time_valid), {n}, boolean));
      // Without timing the key is left out altogether, unlike in `arrays`, where it is present and
      // None.
      if (batches_->timing())
        out[py::str(fmt::format("timing_ch{}", c))] =
            py::make_tuple(owning_array(std::move(ch.timing), {n}),
                           owning_array(std::move(ch.timing_valid), {n}, boolean));
    }
    return out;
  }

  // Delivers the last progress and skips; raises a pending interrupt or callback error.
  void finish() { observer_.finish(); }

 private:
  // Declared before `batches_`, which was opened with this member's address. Members are destroyed
  // in reverse order, so the observer outlives the reader.
  PythonObserver observer_;
  std::optional<RowBatches> batches_;
};

}  // namespace

// `Acquisition` must already be registered in the module, because its class is fetched here to
// gain two more methods; otherwise the attribute lookup throws.
void register_arrays(py::module_& m) {
  auto cls = py::reinterpret_borrow<py::class_<AcquisitionObject>>(m.attr("Acquisition"));
  cls.def(
      "arrays", &arrays, py::arg("start") = 0, py::arg("stop") = py::none(), py::kw_only(),
      py::arg("pedestals_correction") = false, py::arg("progress") = py::none(),
      "arrays($self, start=0, stop=None, *, pedestals_correction=False, progress=None)\n--\n\n"
      "Events start .. stop - 1 (resolved like a slice) as NumPy arrays, in a dict:\n\n"
      "- ``index`` (int64, [events]): the acquisition index of each row;\n"
      "- ``samples`` (float32, [events, channels, positions]): each channel's values in record\n"
      "  order (window by window, in the order of its labels), NaN where it has none;\n"
      "- ``mask`` (bool, like ``samples``): True where ``samples`` has no value, as in\n"
      "  ``numpy.ma.masked_array(samples, mask)``;\n"
      "- ``time`` (int32, like ``samples``): each value's time, -1 where none;\n"
      "- ``window_labels`` (int32, [events, channels, windows]): -1 where no window was read;\n"
      "- ``timing`` (int64, like ``window_labels``, -1 where none) for models with timing, else "
      "None;\n"
      "- ``skipped`` (int64) and ``skip_reasons`` (list of str): the events left out because\n"
      "  they could not be read, parsed or pedestal-corrected, and why.\n\n"
      "With ``pedestals_correction`` the stored pedestals are subtracted as the CSV export does\n"
      "(not at all when the acquisition has none; see ``has_pedestals``). ``progress(done, "
      "total)``\n"
      "is called about ten times a second. Runs without the interpreter lock; Ctrl+C stops it.");

  cls.def("set_pedestals", &set_pedestals, py::arg("pedestals"),
          "set_pedestals($self, pedestals)\n--\n\n"
          "Store ``pedestals`` (a [channel][window label][sample position] array of numbers,\n"
          "or the dict ``compute_pedestals`` returns) as the acquisition's pedestals\n"
          "calibration, replacing the old one atomically: readers see the old or the new file,\n"
          "never a mix. They are written as float32, so ``arrays(pedestals_correction=True)``,\n"
          "the exports and ``has_pedestals`` use them at once.\n\n"
          "Raises:\n"
          "    TypeError: when ``pedestals`` is not numeric.\n"
          "    ValueError: when it does not have 3 dimensions.\n"
          "    OSError: when the file cannot be written.");
  m.def("compute_pedestals", &compute_pedestals_py, py::arg("acq"), py::arg("start") = 0,
        py::arg("stop") = py::none(), py::kw_only(), py::arg("progress") = py::none(),
        "compute_pedestals(acq, start=0, stop=None, *, progress=None)\n--\n\n"
        "Pedestals measured from the uncorrected events start .. stop - 1 (resolved like a\n"
        "slice), in a dict:\n\n"
        "- ``pedestals`` (float32, [channels, windows, samples]): the mean of every cell\n"
        "  (channel, window label, sample position), in the form ``set_pedestals`` stores and\n"
        "  the correction reads;\n"
        "- ``counts`` (int64, like ``pedestals``): the values that went into each cell;\n"
        "- ``rms`` (float32, like ``pedestals``): their RMS about the mean, the cell's noise;\n"
        "- ``events`` (int): the events that were read;\n"
        "- ``skipped`` (int64) and ``skip_reasons`` (list of str): the events left out because\n"
        "  they could not be read or parsed, and why.\n\n"
        "``channels`` runs to the last channel with values, ``windows`` is the params' window\n"
        "count (more if a higher label was read) and ``samples`` the params' sample count. A\n"
        "cell no event read has count 0 and NaN for mean and RMS. ``progress(done, total)`` is\n"
        "called about ten times a second. Runs without the interpreter lock; Ctrl+C stops it.\n\n"
        "Raises:\n"
        "    acquisition.ParsingError: for a model without a parser, as ``arrays`` does.");

  py::class_<RowBatchesObject>(m, "_RowBatches", "Typed row batches of the table export.")
      .def(py::init([](const AcquisitionObject& acq, const std::vector<std::uint64_t>& indices,
                       bool pedestals_correction, py::object progress, py::object on_skip) {
             // The object is built directly on the heap and stays there, which keeps the observer
             // address given to the reader valid. The indices are copied once, from the converted
             // Python argument into the constructor's parameter.
             return std::make_unique<RowBatchesObject>(acq, indices, pedestals_correction,
                                                       std::move(progress), std::move(on_skip));
           }),
           py::arg("acq"), py::arg("indices"), py::arg("pedestals_correction"),
           py::arg("progress") = py::none(), py::arg("on_skip") = py::none())
      .def_property_readonly("channels", &RowBatchesObject::channels)
      .def_property_readonly("timing", &RowBatchesObject::timing)
      .def("next_batch", &RowBatchesObject::next_batch, py::arg("min_rows"))
      .def("finish", &RowBatchesObject::finish);
}

}  // namespace tarn::bindings
