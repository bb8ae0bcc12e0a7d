// Conversions between Python values and core values: path arguments and parsed events.
//
// Parsed events become plain lists of Python floats and ints. Sample values and 16-bit
// labels and times are almost always whole numbers below 65536, so the objects for those
// are made once and shared (as Python shares its small ints): building an event then costs
// reference counting instead of thousands of allocations.
#include <array>
#include <cmath>
#include <cstring>

#include "bindings/tarnstore_bindings.h"

namespace tarn::bindings {

namespace {

py::object steal_or_throw(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// Shared objects for the values 0 .. 65535, made on first use and kept for the life of the
// process. Only touched with the interpreter lock held.
class SmallValueCache {
 public:
  PyObject* as_int(std::uint16_t v) {
    PyObject*& slot = ints_[v];
    if (!slot) slot = PyLong_FromLong(v);
    return slot;
  }
  PyObject* as_float(std::uint16_t v) {
    PyObject*& slot = floats_[v];
    if (!slot) slot = PyFloat_FromDouble(v);
    return slot;
  }

 private:
  std::array<PyObject*, 65536> ints_{};
  std::array<PyObject*, 65536> floats_{};
};

SmallValueCache& cache() {
  static auto* instance = new SmallValueCache();
  return *instance;
}

// A new reference to the Python float of `value`.
PyObject* new_float(float value) {
  if (value >= 0.0f && value < 65536.0f && !std::signbit(value)) {
    const auto whole = static_cast<std::uint16_t>(value);
    if (static_cast<float>(whole) == value) {
      PyObject* shared = cache().as_float(whole);
      Py_XINCREF(shared);
      return shared;
    }
  }
  return PyFloat_FromDouble(value);
}

PyObject* new_int(std::uint16_t value) {
  PyObject* shared = cache().as_int(value);
  Py_XINCREF(shared);
  return shared;
}

PyObject* new_int(std::uint32_t value) { return PyLong_FromUnsignedLong(value); }

PyObject* new_item(float v) { return new_float(v); }
PyObject* new_item(std::uint16_t v) { return new_int(v); }
PyObject* new_item(std::uint32_t v) { return new_int(v); }

template <class T>
py::object values_list(const std::vector<T>& values) {
  py::object list = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = new_item(values[i]);
    if (!item) throw py::error_already_set();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

template <class T>
py::object per_channel_list(const PerChannel<T>& channels) {
  py::object list = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(channels.size())));
  for (std::size_t c = 0; c < channels.size(); ++c)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(c),
                    values_list(channels[c]).release().ptr());
  return list;
}

PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return s;
}

}  // namespace

PathArgument to_path_argument(const py::handle& value) {
  py::object fs_path = steal_or_throw(PyOS_FSPath(value.ptr()));
  py::object encoded;
  PathArgument out;
  if (PyUnicode_Check(fs_path.ptr())) {
    out.text = py::reinterpret_borrow<py::str>(fs_path);
    encoded = steal_or_throw(PyUnicode_EncodeFSDefault(fs_path.ptr()));
  } else {
    out.text = py::reinterpret_steal<py::str>(
        steal_or_throw(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fs_path.ptr()),
                                                        PyBytes_GET_SIZE(fs_path.ptr())))
            .release());
    encoded = fs_path;
  }
  const char* bytes = PyBytes_AS_STRING(encoded.ptr());
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr()));
  if (std::memchr(bytes, '\0', size)) raise_with(PyExc_ValueError, "embedded null byte");
  out.path = std::filesystem::path(std::string(bytes, size));
  return out;
}

py::str path_to_str(const std::filesystem::path& path) {
  const std::string& native = path.native();
  return py::reinterpret_steal<py::str>(
      steal_or_throw(
          PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())))
          .release());
}

namespace {

// Keeps the cyclic collector from running while one event's lists are built. They are all
// new and none can be part of a cycle yet, but an event with many channel slots makes tens of
// thousands of them, and each collection meanwhile would walk every one built so far (an event
// of 65,536 slots took ten times as long to convert with the collector running).
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace

py::object event_to_dict(const Event& event) {
  const CollectorPause pause;
  static PyObject* const kData = interned("data");
  static PyObject* const kWindowLabels = interned("window_labels");
  static PyObject* const kTime = interned("time");
  static PyObject* const kTiming = interned("timing");

  py::object data = per_channel_list(event.data);
  py::object labels = per_channel_list(event.window_labels);
  py::object time = per_channel_list(event.time);
  py::object timing = has_timing(event.kind) ? per_channel_list(event.timing) : py::none();

  py::object dict = steal_or_throw(PyDict_New());
  if (PyDict_SetItem(dict.ptr(), kData, data.ptr()) != 0 ||
      PyDict_SetItem(dict.ptr(), kWindowLabels, labels.ptr()) != 0 ||
      PyDict_SetItem(dict.ptr(), kTime, time.ptr()) != 0 ||
      PyDict_SetItem(dict.ptr(), kTiming, timing.ptr()) != 0)
    throw py::error_already_set();
  return dict;
}

}  // namespace tarn::bindings
