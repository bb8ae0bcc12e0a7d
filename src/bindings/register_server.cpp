// Python class tarnserve.Server over tarn::ServerHost: argument conversion, docstrings and
// the mapping of host errors to Python exceptions. Every method keeps the interpreter lock,
// except `wait`, which exists to block for long.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "server/request_guard.h"
#include "server/server_host.h"

namespace py = pybind11;

namespace tarn::bindings {

// Arguments taken as plain objects so that their checks can name the argument, as Python's
// own conversions do; the caster only supplies the type shown in signatures.
struct AddrArgument {
  py::object value;
};
struct OutputArgument {
  py::object value;
};

}  // namespace tarn::bindings

namespace pybind11::detail {

template <>
struct type_caster<tarn::bindings::AddrArgument> {
  PYBIND11_TYPE_CASTER(tarn::bindings::AddrArgument, const_name("tuple[str, int]"));
  // Never refuses an object, so a wrong type does not end in pybind11's generic argument error.
  // convert_addr makes the checks later, on the reference kept here.
  bool load(handle src, bool) {
    value.value = reinterpret_borrow<object>(src);
    return true;
  }
};

template <>
struct type_caster<tarn::bindings::OutputArgument> {
  PYBIND11_TYPE_CASTER(tarn::bindings::OutputArgument, const_name("str"));
  bool load(handle src, bool) {
    value.value = reinterpret_borrow<object>(src);
    return true;
  }
};

}  // namespace pybind11::detail

namespace tarn::bindings {

namespace {

std::string type_name(const py::handle& o) { return Py_TYPE(o.ptr())->tp_name; }

// Sets the Python error first, because error_already_set takes over whatever error is pending when
// it is constructed. The interpreter lock must be held.
[[noreturn]] void raise(PyObject* kind, const std::string& text) {
  PyErr_SetString(kind, text.c_str());
  throw py::error_already_set();
}

// Sorts host errors into Python exception types: trouble with the system becomes OSError, a server
// that does not answer TimeoutError, and unusable arguments ValueError. The inner raise does not
// return, so no case runs into the next one.
[[noreturn]] void raise(HostError e) {
  switch (e) {
    case HostError::LogDirectory:
    case HostError::NoDataDirectory:
    case HostError::Bind: raise(PyExc_OSError, message(e));
    case HostError::Unresponsive: raise(PyExc_TimeoutError, message(e));
    case HostError::InvalidAddress:
    case HostError::PathNotUtf8: break;
  }
  raise(PyExc_ValueError, message(e));
}

// A failed bind is an OSError carrying the system's errno, with the whole text as its
// message (so str() shows it without an "[Errno n]" prefix).
[[noreturn]] void raise(const StartError& e) {
  // Only a bind failure is given an errno here; every other kind goes through the plain mapping
  // above.
  if (e.kind != HostError::Bind) raise(e.kind);
  py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(message(e));
  // Set as an attribute after construction, since passing errno and text to OSError together would
  // also fill strerror. The "[Errno n]" prefix is printed only when both are present.
  error.attr("errno") = e.cause.value();
  PyErr_SetObject(PyExc_OSError, error.ptr());
  throw py::error_already_set();
}

// Python's own signal handlers (Ctrl+C, SIGTERM) run only on the main thread between
// calls into the interpreter, so a long wait is cut into slices that check for them.
constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Waits without the interpreter lock; None means no time limit. A signal handler that
// raises (KeyboardInterrupt) ends the wait with its exception.
bool wait_for_service(const ServerHost& self, const py::object& timeout) {
  using Clock = std::chrono::steady_clock;
  // Stays empty when there is no time limit; the loop below then ends only by the service ending
  // or a signal handler raising.
  std::optional<Clock::time_point> deadline;
  if (!timeout.is_none()) {
    const double seconds = timeout.cast<double>();
    // Must come before the clamp: NaN passes through std::clamp unchanged, and converting it to an
    // integer tick count is undefined.
    if (std::isnan(seconds)) raise(PyExc_ValueError, "timeout must be a number of seconds");
    // A negative timeout becomes 0, which still makes one check of the service. The upper bound
    // also takes in infinity and keeps the tick count in range: 1e9 seconds are 1e18 nanoseconds,
    // below the 64-bit limit of about 9.2e18.
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e9)));
  }
  // Copied while the interpreter lock is held: another thread may stop the server meanwhile.
  const Task service = self.service();
  for (;;) {
    // The slice is the check interval or the time left, whichever is shorter, and never negative.
    // A timeout of 250 ms waits in slices of about 100, 100 and 50 ms.
    Clock::duration slice = kSignalCheckInterval;
    if (deadline)
      slice = std::clamp<Clock::duration>(*deadline - Clock::now(), Clock::duration{0}, slice);
    bool ended;
    {
      // The lock is released for this block only. It is held again when the block ends, which
      // PyErr_CheckSignals below requires.
      py::gil_scoped_release unlocked;
      ended = service.join_for(slice);
    }
    // Tested before signals and the deadline, so a service that ends during the last slice is
    // reported as ended and not as a timeout.
    if (ended) return true;
    // Nonzero means that a handler raised. A handler that returns normally has simply run, and the
    // wait goes on.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (deadline && Clock::now() >= *deadline) return false;
  }
}

struct HostPort {
  std::string host;
  std::uint16_t port;
};

// Checks from the outside in: tuple, length, item types, then the port's range. The casts at the
// end can rely on these checks. The host is only known to be a str here; a refusal of its form
// comes back from ServerHost::create as InvalidAddress.
HostPort convert_addr(const py::object& addr) {
  const char* prefix = "Server() argument 'addr'";
  if (!PyTuple_Check(addr.ptr())) {
    raise(PyExc_TypeError, fmt::format("{} must be tuple, not {}", prefix, type_name(addr)));
  }
  auto items = py::reinterpret_borrow<py::tuple>(addr);
  if (items.size() != 2) {
    raise(PyExc_TypeError,
          fmt::format("{} must be a tuple of 2 items (host, port), not {}", prefix, items.size()));
  }
  py::object host = items[0];
  py::object port = items[1];
  if (!PyUnicode_Check(host.ptr())) {
    raise(PyExc_TypeError, fmt::format("{} host must be str, not {}", prefix, type_name(host)));
  }
  if (!PyLong_Check(port.ptr())) {
    raise(PyExc_TypeError, fmt::format("{} port must be int, not {}", prefix, type_name(port)));
  }
  // An int too large for long long sets `overflow` to 1 or -1 and leaves no Python exception
  // pending, so a port such as 2**70 gets the same range message as 65536.
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
  if (overflow != 0 || value < 0 || value > 65535) {
    // Prints the Python object and not `value`, which is -1 after an overflow.
    raise(PyExc_TypeError, fmt::format("{} port must be in 0..65535, not {}", prefix,
                                       py::str(port).cast<std::string>()));
  }
  return HostPort{host.cast<std::string>(), static_cast<std::uint16_t>(value)};
}

std::filesystem::path convert_output(const py::object& output) {
  // Strictly str: bytes and pathlib.Path objects are refused, as the encoding step below works on
  // str only.
  if (!PyUnicode_Check(output.ptr())) {
    raise(PyExc_TypeError,
          fmt::format("Server() argument 'output' must be str, not {}", type_name(output)));
  }
  // The file system encoding with surrogate escapes, as os.fsencode: a str that came from
  // undecodable bytes gives those bytes back.
  auto bytes = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(output.ptr()));
  // A null result means that the encoding failed and Python has already set the error, which is
  // passed on as it is.
  if (!bytes) throw py::error_already_set();
  return std::filesystem::path(static_cast<std::string>(bytes));
}

// A duration in seconds given from Python; positive and finite.
std::chrono::milliseconds convert_seconds(const char* name, double seconds) {
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // as well. The upper bound refuses infinity and keeps the millisecond count within 64 bits.
  if (!(seconds > 0) || seconds > 1e9) {
    raise(PyExc_ValueError, fmt::format("Server() argument '{}' must be a positive number of "
                                        "seconds, not {}",
                                        name, seconds));
  }
  // Rounded up so that a tiny positive duration never turns into a zero timeout: 0.0004 s is 0.4
  // ms and becomes 1 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

// Any iterable of str (a lone str would be taken apart into letters, so it is refused).
std::vector<std::string> convert_allowed_hosts(const py::object& names) {
  const char* prefix = "Server() argument 'allowed_hosts'";
  if (PyUnicode_Check(names.ptr()) || !py::isinstance<py::iterable>(names)) {
    raise(PyExc_TypeError,
          fmt::format("{} must be an iterable of str, not {}", prefix, type_name(names)));
  }
  std::vector<std::string> out;
  // Works for one-shot iterables such as generators, which are consumed here. An exception raised
  // while iterating reaches the caller.
  for (const py::handle item : names) {
    if (!PyUnicode_Check(item.ptr())) {
      raise(PyExc_TypeError, fmt::format("{} items must be str, not {}", prefix, type_name(item)));
    }
    auto name = item.cast<std::string>();
    // Parsing serves only as a check: the settings receive the original text, not the parsed form.
    // One bad item refuses the whole list.
    if (auto parsed = parse_allowed_host(name); !parsed) {
      // The {:?} form quotes and escapes the name, so that blanks and control characters in it
      // show up in the message.
      raise(PyExc_ValueError,
            fmt::format("{} item {:?} {}", prefix, name, message(parsed.error())));
    }
    out.push_back(std::move(name));
  }
  return out;
}

// Factory behind Server.__init__. It turns each argument into a setting, raising a Python
// exception at the first one that does not fit, and creates the host only when all have passed.
// The result becomes the holder of the Python object.
std::unique_ptr<ServerHost> make_server(
    const AddrArgument& addr, const OutputArgument& output, std::uint64_t max_body_size,
    std::size_t max_connections, double header_timeout, double body_timeout,
    double keep_alive_timeout, double log_max_age_days, std::uint64_t log_max_total_size,
    std::vector<std::string> serial_ports, const py::object& allowed_hosts,
    std::uint64_t max_metadata_size, std::uint64_t max_bodies_in_flight) {
  HostPort hp = convert_addr(addr.value);
  std::filesystem::path path = convert_output(output.value);
  if (max_connections == 0) {
    raise(PyExc_ValueError, "Server() argument 'max_connections' must be at least 1");
  }
  // The negated comparison refuses NaN too, and the upper bound keeps the conversion to whole
  // hours below far from overflow.
  if (!(log_max_age_days >= 0) || log_max_age_days > 1e6) {
    raise(PyExc_ValueError, "Server() argument 'log_max_age_days' must be 0 (no limit) or more");
  }
  if (max_bodies_in_flight == 0) {
    raise(PyExc_ValueError, "Server() argument 'max_bodies_in_flight' must be at least 1");
  }
  ServerSettings settings;
  settings.max_body_bytes = max_body_size;
  settings.max_connections = max_connections;
  settings.header_timeout = convert_seconds("header_timeout", header_timeout);
  settings.body_timeout = convert_seconds("body_timeout", body_timeout);
  settings.keep_alive_timeout = convert_seconds("keep_alive_timeout", keep_alive_timeout);
  // Rounding up matters because 0 means no limit: 0.01 days are 0.24 hours and become 1 hour,
  // where truncation would give 0. An argument of exactly 0 stays 0.
  settings.log_retention.max_age =
      std::chrono::hours(static_cast<std::int64_t>(std::ceil(log_max_age_days * 24)));
  settings.log_retention.max_total_bytes = log_max_total_size;
  settings.serial_ports = std::move(serial_ports);
  settings.allowed_hosts = convert_allowed_hosts(allowed_hosts);
  settings.max_metadata_bytes = max_metadata_size;
  settings.max_bodies_in_flight_bytes = max_bodies_in_flight;
  // The path is given away here, while the host stays in `hp` because the error message below
  // still needs it.
  auto server = ServerHost::create(hp.host, hp.port, std::move(path), settings);
  if (!server) {
    // Handled apart from the general mapping because the address is at hand only here, and the
    // message should show what was passed.
    if (server.error() == HostError::InvalidAddress) {
      raise(PyExc_ValueError, fmt::format("{}: {}:{}", message(server.error()), hp.host, hp.port));
    }
    raise(server.error());
  }
  return std::move(*server);
}

// CPython reads the text before the "--" line as the class's __text_signature__, so that layout
// must be kept. The numbers are plain text, while several real defaults come from ServerSettings
// and LogRetention; a changed default needs an edit here and in the __init__ docstring.
constexpr const char* kClassDoc =
    "Server(addr, output, *, max_body_size=67108864, max_connections=1024, header_timeout=20.0,\n"
    "       body_timeout=120.0, keep_alive_timeout=60.0, log_max_age_days=30.0,\n"
    "       log_max_total_size=1073741824, serial_ports=(), allowed_hosts=(),\n"
    "       max_metadata_size=1048576,\n"
    "       max_bodies_in_flight=268435456)\n--\n\n"
    "The backend server for one listening address and one output directory.\n\n"
    "`addr` is a (host, port) tuple with a numeric IPv4 host, or an IPv6 host in brackets\n"
    "such as \"[::1]\"; host names are not resolved. `output` is the directory under which\n"
    "acquisitions are written.\n\n"
    "The keyword-only settings bound what one client can take from the server:\n"
    "    max_body_size: largest request body in bytes (JSON and misc-data routes); larger\n"
    "        ones are answered 413 before any of the body is read.\n"
    "    max_connections: most HTTP connections open at once; further clients wait.\n"
    "    header_timeout, body_timeout: seconds to receive a request's head, then its body.\n"
    "    keep_alive_timeout: seconds an idle connection is kept open between requests.\n"
    "    log_max_age_days, log_max_total_size: retention of the hourly log files (0: no\n"
    "        limit); they apply when this start installs the process-wide logger.\n"
    "    serial_ports: glob patterns of serial ports that may be opened besides /dev/ttyS*,\n"
    "        /dev/ttyUSB*, /dev/ttyACM*, /dev/ttyAMA*, /dev/serial/by-id/* and\n"
    "        /dev/serial/by-path/* (and those of TARN_SERIAL_PORTS, colon-separated), e.g.\n"
    "        [\"/dev/pts/*\"] for the board simulator. Only terminal devices open.\n"
    "    allowed_hosts: host names, besides the server's own addresses and localhost, that\n"
    "        requests may name in Host and Origin: \"NAME\" or \"NAME:PORT\". Requests naming\n"
    "        any other host are answered 421, so that no web page can reach the server\n"
    "        through a name of its own (DNS rebinding).\n"
    "    max_metadata_size: longest metadata text of POST /acq in bytes; longer is refused.\n"
    "    max_bodies_in_flight: bytes of request bodies held at once over all connections;\n"
    "        a body that finds no room within two seconds is answered 503.";

constexpr const char* kStartDoc =
    "start($self)\n--\n\n"
    "Start the server\n\n"
    "Starts the server operations in the background using the attributes passed to the\n"
    "constructor. Fails at once if the address cannot be bound (for example because another\n"
    "server listens on it); else blocks until the server is found to be responsive or until\n"
    "the bring-up limit of 1 second passes. If the server is unresponsive, it is stopped and\n"
    "TimeoutError is raised.\n\n"
    "Calling `start` while the server started earlier is still running does nothing; once\n"
    "that server has ended, `start` starts it afresh.\n\n"
    "Raises:\n"
    "    OSError: if the server fails to start: the address cannot be bound (the message\n"
    "        names the address and the reason, e.g. \"error binding to 127.0.0.1:7878:\n"
    "        Address already in use\", and `errno` is set), the log directory cannot be\n"
    "        created or the per-user data directory is unknown.\n"
    "    TimeoutError: if the server is unresponsive.";

constexpr const char* kStopDoc =
    "stop($self)\n--\n\n"
    "Stop the server\n\n"
    "Stops the server operations: the workers of this server (the board link, the packager\n"
    "and the storage of the output acquisition) are stopped and the server stops listening.\n"
    "Only this object's own server is affected, whatever else may answer on its address.\n"
    "Returns within a few seconds. The server can be restarted by calling `start` again.";

constexpr const char* kIsRunningDoc =
    "is_running($self)\n--\n\n"
    "Check if the server is running.\n\n"
    "True from a successful `start` until `stop`, or until the server ends by itself (it\n"
    "drains and ends after an interrupt signal, SIGINT). No network activity. Never fails.";

constexpr const char* kWaitDoc =
    "wait($self, /, timeout=None)\n--\n\n"
    "Wait until the server has ended.\n\n"
    "Blocks, without holding the interpreter lock, until the server ends by itself (after an\n"
    "interrupt signal) or `timeout` seconds pass (None: no limit). Returns True when no server\n"
    "is running (also when it was never started or has been stopped), False on timeout.\n"
    "Python signal handlers run while waiting, so Ctrl+C raises KeyboardInterrupt here.";

// Property docs carry no signature line, since a property is not called.
constexpr const char* kAddressDoc =
    "Get the address of the server.\n\n"
    "The (host, port) given to the constructor until `start` binds it, then the address\n"
    "bound: with port 0, the port the system picked. Each `start` binds the given address\n"
    "afresh. Never fails.";

constexpr const char* kOutputDoc =
    "Get the output directory of the server.\n\n"
    "Raises:\n"
    "    ValueError: if the path is not valid UTF-8.";

}  // namespace

// Called while the module is being initialised. The methods that can fail do so through `raise`,
// so no expected-style result reaches Python.
void register_server(py::module_& m) {
  // The documented signatures are written into the docstrings themselves.
  py::options options;
  // The setting lasts as long as `options`, so it covers the registrations in this function and is
  // restored on return.
  options.disable_function_signatures();

  // With unique_ptr as the holder, the Python object is the sole owner of its host, and the host
  // is destroyed together with it. Default arguments are converted to Python objects once, here,
  // and not at each call.
  py::class_<ServerHost, std::unique_ptr<ServerHost>>(m, "Server", kClassDoc)
      .def(py::init(&make_server), py::arg("addr"), py::arg("output"), py::kw_only(),
           py::arg("max_body_size") = ServerSettings{}.max_body_bytes,
           py::arg("max_connections") = ServerSettings{}.max_connections,
           py::arg("header_timeout") = 20.0, py::arg("body_timeout") = 120.0,
           py::arg("keep_alive_timeout") = 60.0, py::arg("log_max_age_days") = 30.0,
           py::arg("log_max_total_size") = LogRetention{}.max_total_bytes,
           py::arg("serial_ports") = std::vector<std::string>{},
           py::arg("allowed_hosts") = py::tuple(),
           py::arg("max_metadata_size") = ServerSettings{}.max_metadata_bytes,
           py::arg("max_bodies_in_flight") = ServerSettings{}.max_bodies_in_flight_bytes,
           "__init__(self, /, addr, output, *, max_body_size=67108864, max_connections=1024, "
           "header_timeout=20.0, body_timeout=120.0, keep_alive_timeout=60.0, "
           "log_max_age_days=30.0, log_max_total_size=1073741824, serial_ports=(), "
           "allowed_hosts=(), max_metadata_size=1048576, max_bodies_in_flight=268435456)\n--\n\n"
           "Create a server; see the class documentation.")
      .def(
          "start",
          [](ServerHost& self) {
            // A StartError selects the overload that attaches errno for a failed bind.
            if (auto r = self.start(); !r) raise(r.error());
          },
          kStartDoc)
      .def(
          "stop", [](ServerHost& self) { self.stop(); }, kStopDoc)
      .def(
          "is_running", [](const ServerHost& self) { return self.is_running(); }, kIsRunningDoc)
      .def("wait", &wait_for_service, py::arg("timeout") = py::none(), kWaitDoc)
      .def_property_readonly(
          "address",
          [](const ServerHost& self) {
            auto [host, port] = self.address();
            return py::make_tuple(host, port);
          },
          kAddressDoc)
      .def_property_readonly(
          "output_directory",
          [](const ServerHost& self) {
            auto path = self.output_directory();
            // An error here goes through the HostError mapping; PathNotUtf8 becomes the ValueError
            // that the docstring names.
            if (!path) raise(path.error());
            return *path;
          },
          kOutputDoc);
}

}  // namespace tarn::bindings
