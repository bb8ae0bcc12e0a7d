// Reader of the plain-data subset of Python's pickle format, for calibration files.
//
// Calibration blobs are written by scientific Python code, but unpickling them with Python
// would run whatever callables the file names. This reader understands protocols 0 to 5 and
// builds nothing but plain values: None, bools, integers that fit 64 bits, floats, strings,
// bytes, lists, tuples, dicts and NumPy arrays (float32/float64 and signed/unsigned integer
// element types, either byte order, C or Fortran order) together with the NumPy dtypes and
// scalars they are made of. Any other global, any persistent id, extension code or
// out-of-band buffer makes the whole pickle unusable. Every read is bounds-checked, and memory
// stays proportional to the input's length.
//
// The decoded objects live in a `PickleDocument`; a `PickleValue` is a small handle into it,
// valid as long as the document. Aliasing is kept as Python has it: an object stored in the
// memo and fetched twice is the same object, and may even contain itself, so consumers that
// walk containers must bound their depth.
//
// Thread safety: `read_pickle` is reentrant; a document is immutable once returned and may be
// read from any number of threads.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tarn {

enum class PickleError : std::uint8_t {
  Truncated,     // the data ends inside an opcode or before STOP
  Malformed,     // an opcode whose operands or stack do not make sense
  Unsupported,   // something other than plain data (a foreign global, a persistent id...)
  TrailingData,  // bytes follow the STOP opcode
};
std::string_view message(PickleError e);

class PickleValue {
 public:
  // `Global` is one of the few NumPy/codecs callables that building blocks refer to; it is
  // never data. `Dtype` is a NumPy dtype object.
  enum class Type : std::uint8_t {
    None,
    Bool,
    Int,
    Float,
    String,
    Bytes,
    List,
    Tuple,
    Dict,
    Array,
    Dtype,
    Global
  };

  PickleValue() = default;
  static PickleValue none() { return {}; }
  static PickleValue boolean(bool b) {
    PickleValue v;
    v.type_ = Type::Bool;
    v.int_ = b;
    return v;
  }
  static PickleValue integer(std::int64_t i) {
    PickleValue v;
    v.type_ = Type::Int;
    v.int_ = i;
    return v;
  }
  static PickleValue floating(double f) {
    PickleValue v;
    v.type_ = Type::Float;
    v.float_ = f;
    return v;
  }
  static PickleValue object(Type t, std::uint32_t ref) {
    PickleValue v;
    v.type_ = t;
    v.ref_ = ref;
    return v;
  }

  Type type() const { return type_; }
  bool as_bool() const { return int_ != 0; }
  std::int64_t as_int() const { return int_; }
  double as_float() const { return float_; }
  // Index into the document's table of the value's type (objects only).
  std::uint32_t ref() const { return ref_; }

 private:
  Type type_ = Type::None;
  std::uint32_t ref_ = 0;
  union {
    std::int64_t int_ = 0;
    double float_;
  };
};

enum class ElementType : std::uint8_t {
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64
};
std::size_t element_size(ElementType t);

struct NdArray {
  ElementType element = ElementType::Int8;
  bool big_endian = false;
  // Element order of `data`: column-major when true, row-major otherwise.
  bool fortran_order = false;
  std::vector<std::uint64_t> shape;
  // The raw elements, exactly element_count() * element_size(element) bytes, owned by the
  // document the array belongs to.
  std::string_view data;

  std::uint64_t element_count() const;
  // All elements converted to float, in row-major order whatever `fortran_order` says.
  std::vector<float> to_float32_row_major() const;
};

// Move-only: arrays refer to byte strings the document owns, which stay in place when the
// document is moved.
class PickleDocument {
 public:
  PickleDocument() = default;
  PickleDocument(PickleDocument&&) = default;
  PickleDocument& operator=(PickleDocument&&) = default;
  PickleDocument(const PickleDocument&) = delete;
  PickleDocument& operator=(const PickleDocument&) = delete;

  const PickleValue& root() const { return root_; }

  // Payload of a String (UTF-8) or Bytes value.
  std::string_view text(PickleValue v) const { return strings_[v.ref()]; }
  // Items of a List or Tuple value.
  std::span<const PickleValue> items(PickleValue v) const { return sequences_[v.ref()]; }
  // Entries of a Dict value in insertion order; a key set twice appears twice, and the
  // later entry is the one Python would keep.
  std::span<const std::pair<PickleValue, PickleValue>> entries(PickleValue v) const {
    return dicts_[v.ref()];
  }
  // The value Python would find under a string key of a Dict value.
  std::optional<PickleValue> find(PickleValue dict, std::string_view key) const;
  const NdArray& array(PickleValue v) const { return arrays_[v.ref()]; }

 private:
  friend class PickleMachine;
  struct Dtype {
    ElementType element;
    bool big_endian;
  };

  PickleValue root_;
  std::deque<std::string> strings_;  // a deque never moves its elements
  std::vector<std::vector<PickleValue>> sequences_;
  std::vector<std::vector<std::pair<PickleValue, PickleValue>>> dicts_;
  std::vector<NdArray> arrays_;
  std::vector<Dtype> dtypes_;
  std::vector<std::uint8_t> globals_;
};

// A callable a pickle may name, as the GLOBAL opcodes spell it.
struct PickleGlobalName {
  std::string_view module;
  std::string_view name;
};
// Every (module, name) pair the reader accepts; any other is Unsupported.
std::vector<PickleGlobalName> allowed_pickle_globals();

// Decodes exactly one pickle that spans all of `bytes`.
tl::expected<PickleDocument, PickleError> read_pickle(std::span<const std::uint8_t> bytes);

}  // namespace tarn
