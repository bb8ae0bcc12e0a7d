// Module functions of tarnserve over the process-wide logger: the level of the console
// output. Conversion only; the logger keeps the setting.
#include <optional>
#include <string>

#include <fmt/format.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "logging/filter.h"
#include "logging/log.h"

namespace py = pybind11;

namespace tarn::bindings {

namespace {

// An empty result reaches Python as None, which is how a silent console is reported.
std::optional<std::string> level_name(std::optional<log::Level> level) {
  if (!level) return std::nullopt;
  switch (*level) {
    case log::Level::Trace: return "trace";
    case log::Level::Debug: return "debug";
    case log::Level::Info: return "info";
    case log::Level::Warn: return "warn";
    case log::Level::Error: return "error";
  }
  // Reached only by a value outside the enumerators; without it the function could end with no
  // return value.
  return std::nullopt;
}

// Empty means "silence the console" on the way in, and the result is the earlier setting in the
// same form, so a caller can restore it by passing it back.
std::optional<std::string> set_console_log_level(const std::optional<std::string>& level) {
  std::optional<log::Level> parsed;
  if (level) {
    parsed = log::parse_level(*level);
    // Checked inside the branch because an empty `parsed` is also the valid outcome for None.
    // Throwing here, before the logger is touched, leaves the current level in force after a bad
    // name.
    if (!parsed) {
      throw py::value_error(fmt::format(
          "set_console_log_level() argument 'level' must be one of 'trace', 'debug', 'info', "
          "'warn', 'error' or None, not {:?}",
          *level));
    }
  }
  return level_name(log::set_console_level(parsed));
}

}  // namespace

void register_logging(py::module_& m) {
  // The signature line below is the text signature Python shows, as for Server.
  py::options options;
  // This switches a pybind11-wide setting that `options` restores when destroyed, so the object
  // has to stay alive until the `def` below has run.
  options.disable_function_signatures();
  m.def("set_console_log_level", &set_console_log_level, py::arg("level"),
        "set_console_log_level(level)\n--\n\n"
        "Set the least severe level of the log records written to standard output\n\n"
        "Applies at once to the whole process and every Server in it. The default writes\n"
        "every record the logger keeps (DEBUG and more severe); None writes none. The log\n"
        "files are not affected.\n\n"
        "Args:\n"
        "    level: 'trace', 'debug', 'info', 'warn' or 'error' (any letter case), or None.\n\n"
        "Returns:\n"
        "    The previous level in lower case, or None when the console was silent.\n\n"
        "Raises:\n"
        "    ValueError: if the level is not one of these.\n");
}

}  // namespace tarn::bindings
