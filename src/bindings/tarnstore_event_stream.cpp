// Acquisition.events: the parsed events of a range with their indices, either stopping at
// the first event that cannot be read (raising its exception) or leaving such events out and
// recording them in `skipped`.
//
// Like iteration, each step looks at the acquisition afresh, so without a stop events that
// a running writer appends are reached.
#include <cstdint>
#include <optional>
#include <utility>

#include "bindings/tarnstore_bindings.h"

namespace tarn::bindings {

namespace {

class EventStreamObject {
 public:
  EventStreamObject(py::object acquisition, std::uint64_t start, std::optional<std::uint64_t> stop,
                    bool skip_errors)
      : acquisition_(std::move(acquisition)),
        target_(&acquisition_.cast<const AcquisitionObject&>()),
        next_(start),
        stop_(stop),
        skip_errors_(skip_errors) {}

  py::object next() {
    for (;;) {
      target_->require_open();
      auto count = target_->handle().len();
      if (!count) raise_error(count.error());
      const std::uint64_t end = stop_ ? std::min(*stop_, *count) : *count;
      if (next_ >= end) throw py::stop_iteration();
      const std::uint64_t index = next_++;
      auto event = target_->parsed_event(index);
      if (event) return py::make_tuple(index, std::move(*event));
      if (!skip_errors_) raise_error(event.error());
      skipped_.append(py::make_tuple(index, failure_text(event.error())));
    }
  }

  const py::list& skipped() const { return skipped_; }

 private:
  py::object acquisition_;
  const AcquisitionObject* target_;
  std::uint64_t next_;
  std::optional<std::uint64_t> stop_;
  bool skip_errors_;
  py::list skipped_;
};

std::optional<std::uint64_t> optional_index(const py::object& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  const long long v = value.cast<long long>();
  if (v < 0) raise_with(PyExc_ValueError, std::string(name) + " must not be negative");
  return static_cast<std::uint64_t>(v);
}

}  // namespace

void register_event_stream(py::module_& m) {
  py::class_<EventStreamObject> cls(m, "EventStream",
                                    "Parsed events with their indices; see `Acquisition.events`.");
  cls.def("__iter__", [](py::object self) { return self; })
      .def("__next__", &EventStreamObject::next)
      .def_property_readonly("skipped", &EventStreamObject::skipped,
                             "(index, reason) of every event left out so far (with skip_errors).");
  // Reached through `Acquisition.events`, not as a module attribute (as IterEvents).
  cls.inc_ref();
  py::delattr(m, "EventStream");

  auto acq = py::reinterpret_borrow<py::class_<AcquisitionObject>>(m.attr("Acquisition"));
  acq.def(
      "events",
      [](const AcquisitionObject& a, const py::object& start, const py::object& stop,
         bool skip_errors) {
        a.require_open();
        return EventStreamObject(py::cast(AcquisitionObject(a)),
                                 optional_index(start, "start").value_or(0),
                                 optional_index(stop, "stop"), skip_errors);
      },
      py::arg("start") = 0, py::arg("stop") = py::none(), py::kw_only(),
      py::arg("skip_errors") = false,
      "events($self, start=0, stop=None, *, skip_errors=False)\n--\n\n"
      "Iterate over ``(index, event)`` for the events start .. stop - 1 (without stop: up to the\n"
      "last event, including events written meanwhile). An event that cannot be read or parsed\n"
      "raises its exception, or with ``skip_errors=True`` is left out and recorded in the\n"
      "iterator's ``skipped`` list as ``(index, reason)``. Plain iteration of the acquisition\n"
      "instead stops silently at the first such event.");
}

}  // namespace tarn::bindings
