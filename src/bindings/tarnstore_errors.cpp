// Core errors as Python exceptions. The four exception classes of the module derive directly
// from Exception, keep their qualified names ("acquisition.ParsingError", ...) and are module
// attributes too, so that callers can catch them by name. Their instances pickle (they cross
// process boundaries with multiprocessing).
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "bindings/tarnstore_bindings.h"

namespace tarn::bindings {

namespace {

// Turns core error values into raised Python exceptions. An AcquisitionError goes through mapped,
// which picks a type and a text; raise_error hands both to raise_with, which sets the
// interpreter's error and throws py::error_already_set, while skip_reason_text and failure_text
// return the wording without raising. The module's own exception classes are created on first use
// by custom_exception and shared by raising, registration and pickling. The enumerators' values
// index that function's arrays, so their order must match. The code that touches Python objects
// needs the interpreter lock held.
enum class CustomException { FullChunk, Metadata, Parsing, Export };

// Returns a borrowed pointer: the static array owns the reference, so callers must not release it.
// A failed creation leaves the slot null, and the next call tries again.
PyObject* custom_exception(CustomException which) {
  // New references kept for the life of the process, like a module's own exception types.
  static PyObject* types[4] = {};
  static constexpr const char* kNames[4] = {"acquisition.FullChunkError",
                                            "acquisition.MetadataError", "acquisition.ParsingError",
                                            "acquisition.ExportError"};
  static constexpr const char* kDocs[4] = {
      "A chunk file has no room left for the data.",
      "An acquisition's metadata is missing, written twice or cannot be processed.",
      "An event's bytes could not be parsed for the acquisition's board model.",
      "An export failed; ``filename`` names the path when the failure is about it."};
  const auto i = static_cast<int>(which);
  if (!types[i]) {
    types[i] = PyErr_NewExceptionWithDoc(kNames[i], kDocs[i], PyExc_Exception, nullptr);
    if (!types[i]) throw py::error_already_set();
  }
  return types[i];
}

}  // namespace

void raise_with(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  // The constructor of error_already_set takes over the pending Python error, so the error has to
  // be set before this throw.
  throw py::error_already_set();
}

namespace {

struct Mapped {
  PyObject* type;
  std::string text;
};

// Kept apart from raising so that skip_reason_text can use the same text. Only AccessError carries
// its detail into the text; the other kinds have fixed wording.
Mapped mapped(const AcquisitionError& error) {
  using K = AcquisitionErrorKind;
  switch (error.kind()) {
    case K::InvalidPath: return {PyExc_FileNotFoundError, "Invalid path"};
    case K::AlreadyExists: return {PyExc_FileExistsError, "Acquisition already exists"};
    case K::CreationError: return {PyExc_OSError, "Could not create acquisition"};
    case K::AccessError:
      return {PyExc_OSError, fmt::format("Could not read acquisition: {}", error.detail())};
    case K::IndexOutOfBounds: return {PyExc_IndexError, "Index out of bounds"};
    case K::FullChunk:
      return {custom_exception(CustomException::FullChunk), "Chunk capacity exceeded"};
    case K::WriteError: return {PyExc_OSError, "Failed to write data"};
    case K::MetadataMissing:
      return {custom_exception(CustomException::Metadata), "Acquisition is missing metadata"};
    case K::MetadataAlreadyWritten:
      return {custom_exception(CustomException::Metadata), "Cannot write metadata twice"};
    case K::InvalidMetadata: return {PyExc_ValueError, "Invalid metadata"};
    case K::NoSuchMiscData: return {PyExc_ValueError, "No such misc data"};
    // Leaves the switch for the fallback below it, which also catches a value that matches no
    // case.
    case K::Unknown: break;
    case K::ChunkExists: return {PyExc_FileExistsError, "Chunk already exists"};
  }
  return {PyExc_OSError, "Unknown error"};
}

std::string parsing_text(ParsingError error) {
  return fmt::format("Failed to parse event: {}", message(error));
}

}  // namespace

void raise_error(const AcquisitionError& error) {
  Mapped m = mapped(error);
  raise_with(m.type, m.text);
}

void raise_invalid_path(const py::str& path) {
  // Given a tuple as the value, Python calls the exception type with its items; the three-argument
  // form of OSError fills errno, strerror and filename. The plain text from mapped would leave
  // those unset.
  py::tuple args = py::make_tuple(ENOENT, "Invalid path", path);
  PyErr_SetObject(PyExc_FileNotFoundError, args.ptr());
  throw py::error_already_set();
}

std::string skip_reason_text(const SkipReason& reason) {
  if (const auto* acquisition = std::get_if<AcquisitionError>(&reason))
    return mapped(*acquisition).text;
  if (const auto* parsing = std::get_if<ParsingError>(&reason)) return parsing_text(*parsing);
  // With the other two alternatives ruled out, only CorrectionError can be held here; std::get
  // would throw for an alternative added to SkipReason without a branch above.
  return fmt::format("Pedestal correction failed: {}", message(std::get<CorrectionError>(reason)));
}

std::string failure_text(const EventFailure& failure) {
  // Rewraps whichever error is held as a SkipReason, so a failed event reads the same whether it
  // is reported here or through skip_reason_text directly.
  return std::visit([](const auto& error) { return skip_reason_text(SkipReason(error)); }, failure);
}

void raise_error(const MetadataError& error) {
  raise_with(custom_exception(CustomException::Metadata),
             fmt::format("Could not process metadata: {}", error.message()));
}

void raise_error(ParsingError error) {
  raise_with(custom_exception(CustomException::Parsing), parsing_text(error));
}

void raise_error(const EventFailure& failure) {
  // The AcquisitionError overload always throws, so the std::get below runs only when the failure
  // holds a ParsingError.
  if (const auto* acquisition = std::get_if<AcquisitionError>(&failure)) raise_error(*acquisition);
  raise_error(std::get<ParsingError>(failure));
}

void raise_export_error(std::string_view display_text, const py::object& filename) {
  PyObject* type = custom_exception(CustomException::Export);
  // The instance is built before raising because filename has to be set on it. Its args hold just
  // the one text, which is what pickling later passes back to the class.
  py::object error = py::reinterpret_steal<py::object>(
      PyObject_CallFunction(type, "s", fmt::format("Could not export: {}", display_text).c_str()));
  if (!error) throw py::error_already_set();
  // Stored in the instance's __dict__, from where __reduce__ carries it along as state. With None
  // the attribute is not created at all.
  if (!filename.is_none()) error.attr("filename") = filename;
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

namespace {

// Registration and unpickling both walk this list: a class left out of it would get no module
// attribute and could not be rebuilt.
constexpr CustomException kCustomExceptions[] = {CustomException::FullChunk,
                                                 CustomException::Metadata,
                                                 CustomException::Parsing, CustomException::Export};

// "ParsingError" of "acquisition.ParsingError": the module attribute's name.
std::string attribute_name(CustomException which) {
  const std::string qualified =
      py::handle(custom_exception(which)).attr("__name__").cast<std::string>();
  // Works with or without a dot: for "ParsingError" rfind gives npos, and npos + 1 wraps to 0, so
  // the whole name is kept.
  return qualified.substr(qualified.rfind('.') + 1);
}

// The qualified names ("acquisition.ParsingError") name no module that pickle could import
// the class from, so an instance is pickled as a call of `rebuild` (this module's function)
// with the class's attribute name and the instance's args; its attributes (an export's
// `filename`) come back as the state.
void make_picklable(py::module_& m, CustomException which) {
  const py::handle type(custom_exception(which));
  type.attr("__reduce__") = py::cpp_function(
      [which, module = m.attr("__name__").cast<std::string>()](const py::object& self) {
        // Looked up by module name at pickling time, so the function stored on the class holds a
        // string and not a reference to the module.
        py::object rebuild = py::module_::import(module.c_str()).attr("_exception_from_pickle");
        py::object state = py::getattr(self, "__dict__", py::none());
        // An empty __dict__ becomes None, which tells pickle there is no state to restore.
        if (!state.is_none() && py::len(state) == 0) state = py::none();
        return py::make_tuple(rebuild, py::make_tuple(attribute_name(which), self.attr("args")),
                              state);
      },
      py::name("__reduce__"), py::is_method(type));
}

}  // namespace

void register_errors(py::module_& m) {
  for (CustomException which : kCustomExceptions) {
    m.attr(attribute_name(which).c_str()) = py::handle(custom_exception(which));
    make_picklable(m, which);
  }
  m.def(
      "_exception_from_pickle",
      [](const std::string& name, const py::tuple& args) -> py::object {
        for (CustomException which : kCustomExceptions) {
          // For example, the name "ParsingError" with args ("Failed to parse event: ...",) calls
          // that class with the one text; pickle then applies the state itself.
          if (attribute_name(which) == name) return py::handle(custom_exception(which))(*args);
        }
        raise_with(PyExc_ValueError, fmt::format("no exception named {}", name));
      },
      py::arg("name"), py::arg("args"));

  // The exception an acquisition error kind (named as in the core, e.g. "IndexOutOfBounds")
  // maps to, as an instance. Lets the mapping of kinds that reading never produces be checked.
  m.def(
      "_mapped_exception",
      [](const std::string& kind, const std::string& detail) -> py::object {
        // Counts on the kinds being numbered from 0 without gaps and on ChunkExists being the
        // last; a kind placed after it would not be found.
        for (int k = 0; k <= static_cast<int>(AcquisitionErrorKind::ChunkExists); ++k) {
          const auto candidate = static_cast<AcquisitionErrorKind>(k);
          if (kind_name(candidate) != kind) continue;
          const auto error = candidate == AcquisitionErrorKind::AccessError
                                 ? AcquisitionError::access(detail)
                                 : AcquisitionError(candidate);
          try {
            // Raises and catches instead of calling mapped, so the returned instance has gone
            // through the same path as a real error.
            raise_error(error);
          } catch (py::error_already_set& raised) {
            return raised.value();
          }
        }
        raise_with(PyExc_ValueError, fmt::format("no error kind named {}", kind));
      },
      py::arg("kind"), py::arg("detail") = "");
}

}  // namespace tarn::bindings
