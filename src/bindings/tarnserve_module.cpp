// The tarnserve extension module: module attributes and one register call per class.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tarn::bindings {
void register_server(py::module_& m);
void register_logging(py::module_& m);
}  // namespace tarn::bindings

PYBIND11_MODULE(_tarnserve, m) {
  m.doc() = "Add bindings for tarnserve";
  m.attr("__version__") = TARN_VERSION;
  py::list all;
  all.append("__version__");
  tarn::bindings::register_server(m);
  all.append("Server");
  tarn::bindings::register_logging(m);
  all.append("set_console_log_level");
  m.attr("__all__") = all;
}
