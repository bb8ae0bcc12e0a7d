// Python class IterEvents: the iterator over the parsed events of an `Acquisition`.
//
// Each step indexes the acquisition afresh, so events appended by a running writer are
// reached. Any failure ends the iteration without an exception and leaves the position
// where it was, so a later `next` retries the same event.
#include <cstdint>
#include <utility>

#include "bindings/tarnstore_bindings.h"

namespace tarn::bindings {

namespace {

class IterEventsObject {
 public:
  explicit IterEventsObject(py::object acquisition)
      : acquisition_(std::move(acquisition)),
        target_(&acquisition_.cast<const AcquisitionObject&>()) {}

  py::object next() {
    if (busy_) raise_with(PyExc_RuntimeError, "Already borrowed");
    busy_ = true;
    struct Release {
      bool& flag;
      ~Release() { flag = false; }
    } release{busy_};

    // The event count is taken first, as indexing does; only its failure matters here.
    if (!target_->handle().len()) throw py::stop_iteration();
    auto event = target_->parsed_event(next_);
    if (!event) throw py::stop_iteration();
    ++next_;
    return std::move(*event);
  }

 private:
  py::object acquisition_;
  const AcquisitionObject* target_;
  std::uint64_t next_ = 0;
  bool busy_ = false;
};

}  // namespace

py::object new_iter_events(py::object acquisition) {
  return py::cast(IterEventsObject(std::move(acquisition)));
}

void register_iter_events(py::module_& m) {
  py::class_<IterEventsObject> cls(m, "IterEvents", "Iterator over events in an acquisition");
  cls.def(py::init([](const py::object& acq) {
            if (!py::isinstance<AcquisitionObject>(acq))
              raise_with(PyExc_TypeError, "argument 'acq' must be an Acquisition");
            return IterEventsObject(acq);
          }),
          py::arg("acq"))
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &IterEventsObject::next);
  // Reachable by iterating an Acquisition, not as a module attribute. The type must stay
  // alive without the module's reference: the binding layer forgets a type once it is gone.
  cls.inc_ref();
  py::delattr(m, "IterEvents");
}

}  // namespace tarn::bindings
