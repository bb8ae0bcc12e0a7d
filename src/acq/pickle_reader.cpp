/*
 * Interprets a pickle as the program of a small stack machine and leaves the result in a
 * `PickleDocument`. Strings, sequences, dicts, arrays and dtypes live in lists of the document,
 * and the stack and the memo hold handles to them. `run` takes one opcode after another, `step`
 * finds the handler of its family in a table, and a handler that returns false has stored the
 * reason through `fail`. An array arrives either empty through REDUCE and is filled by BUILD, or
 * complete through `_frombuffer`. The free functions ahead of the machine deal with byte order,
 * UTF-8, decimal text and dtype codes.
 */
#include "acq/pickle_reader.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "base/hex.h"

namespace tarn {

std::string_view message(PickleError e) {
  switch (e) {
    case PickleError::Truncated: return "pickle data was truncated";
    case PickleError::Malformed: return "malformed pickle data";
    case PickleError::Unsupported: return "pickle holds something other than plain data";
    case PickleError::TrailingData: return "unexpected data after the pickle";
  }
  // Reached just for a value outside the enumeration, since every enumerator returns above.
  return "unknown pickle error";
}

std::size_t element_size(ElementType t) {
  switch (t) {
    case ElementType::Int8:
    case ElementType::UInt8: return 1;
    case ElementType::Int16:
    case ElementType::UInt16: return 2;
    case ElementType::Int32:
    case ElementType::UInt32:
    case ElementType::Float32: return 4;
    case ElementType::Int64:
    case ElementType::UInt64:
    case ElementType::Float64: return 8;
  }
  // `to_float32_row_major` divides by this result, so even a value outside the enumeration must
  // not give 0.
  return 1;
}

namespace {

// The only callables a pickle may name: the pieces NumPy and Python's own bytes encoding are
// built from. Each is interpreted here; none is ever looked up or called.
enum class Global : std::uint8_t {
  Reconstruct,   // numpy.core.multiarray._reconstruct
  NdarrayClass,  // numpy.ndarray
  DtypeClass,    // numpy.dtype
  Scalar,        // numpy.core.multiarray.scalar
  FromBuffer,    // numpy.core.numeric._frombuffer (protocol 5)
  CodecsEncode,  // _codecs.encode: how protocols 0-2 spell bytes
  BytesClass,
  ByteArrayClass,
};

struct AllowedGlobal {
  PickleGlobalName name;
  Global global;
};

// Every name of every allowed callable. The restricted unpickler of misc data in Python
// (python/tarnstore/_unpickle.py) allows these and more: it marks each of its names that this
// reader shares, and a test holds this table to exactly those. Its others stay out on
// purpose: sets, complex numbers, OrderedDict and datetime values have no place among the
// values a document holds (and no calibration file carries one), and the multiarray
// aliases of ndarray and dtype are not how NumPy writes those classes.
constexpr AllowedGlobal kAllowedGlobals[] = {
    {{"numpy.core.multiarray", "_reconstruct"}, Global::Reconstruct},
    {{"numpy._core.multiarray", "_reconstruct"}, Global::Reconstruct},
    {{"numpy.core.multiarray", "scalar"}, Global::Scalar},
    {{"numpy._core.multiarray", "scalar"}, Global::Scalar},
    {{"numpy.core.numeric", "_frombuffer"}, Global::FromBuffer},
    {{"numpy._core.numeric", "_frombuffer"}, Global::FromBuffer},
    {{"numpy", "ndarray"}, Global::NdarrayClass},
    {{"numpy", "dtype"}, Global::DtypeClass},
    {{"_codecs", "encode"}, Global::CodecsEncode},
    {{"builtins", "bytes"}, Global::BytesClass},
    {{"__builtin__", "bytes"}, Global::BytesClass},
    {{"builtins", "bytearray"}, Global::ByteArrayClass},
    {{"__builtin__", "bytearray"}, Global::ByteArrayClass},
};

// Module and name must match within one entry: "numpy" with "scalar" is refused although both
// words occur in the table.
std::optional<Global> allowed_global(std::string_view module, std::string_view name) {
  for (const auto& allowed : kAllowedGlobals)
    if (allowed.name.module == module && allowed.name.name == name) return allowed.global;
  return std::nullopt;
}

// The opcodes of protocols 0 to 5, under the names Python's pickle module gives them.
// clang-format off: one line per family of opcodes
enum class Op : std::uint8_t {
  // stack and marks
  Mark = '(', Stop = '.', Pop = '0', PopMark = '1', Dup = '2',
  // constants and numbers
  None = 'N', NewTrue = 0x88, NewFalse = 0x89, Int = 'I', Long = 'L', BinInt = 'J',
  BinInt1 = 'K', BinInt2 = 'M', Long1 = 0x8a, Long4 = 0x8b, Float = 'F', BinFloat = 'G',
  // strings and bytes
  String = 'S', BinString = 'T', ShortBinString = 'U', Unicode = 'V', BinUnicode = 'X',
  ShortBinUnicode = 0x8c, BinUnicode8 = 0x8d, BinBytes = 'B', ShortBinBytes = 'C',
  BinBytes8 = 0x8e, ByteArray8 = 0x96,
  // containers
  EmptyList = ']', EmptyTuple = ')', EmptyDict = '}', List = 'l', Tuple = 't', Tuple1 = 0x85,
  Tuple2 = 0x86, Tuple3 = 0x87, Dict = 'd', Append = 'a', Appends = 'e', SetItem = 's',
  SetItems = 'u', EmptySet = 0x8f, AddItems = 0x90, FrozenSet = 0x91,
  // memo
  Get = 'g', BinGet = 'h', LongBinGet = 'j', Put = 'p', BinPut = 'q', LongBinPut = 'r',
  Memoize = 0x94,
  // globals and objects
  Global = 'c', StackGlobal = 0x93, Reduce = 'R', Build = 'b', Inst = 'i', Obj = 'o',
  NewObj = 0x81, NewObjEx = 0x92, PersId = 'P', BinPersId = 'Q', Ext1 = 0x82, Ext2 = 0x83,
  Ext4 = 0x84,
  // framing and out-of-band data
  Proto = 0x80, Frame = 0x95, NextBuffer = 0x97, ReadOnlyBuffer = 0x98,
};
// clang-format on

inline std::uint8_t swap_bytes(std::uint8_t v) { return v; }
inline std::uint16_t swap_bytes(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t swap_bytes(std::uint32_t v) { return __builtin_bswap32(v); }
inline std::uint64_t swap_bytes(std::uint64_t v) { return __builtin_bswap64(v); }

// Sizes other than 1, 2 and 4 map to 64 bits. A type of some odd size would then fail to compile
// in `load_ordered`, where `bit_cast` demands equal sizes.
template <std::size_t N>
using UnsignedOfSize = std::conditional_t<
    N == 1, std::uint8_t,
    std::conditional_t<N == 2, std::uint16_t,
                       std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;

// Loads a T stored with the given byte order from unaligned memory.
template <class T>
T load_ordered(const void* p, bool big_endian) {
  // The bytes stay an unsigned integer until their order is right, so a float is not formed from
  // swapped bytes.
  UnsignedOfSize<sizeof(T)> u;
  std::memcpy(&u, p, sizeof u);
  // Swaps when stored and native order differ. The big-endian bytes 01 02 load as 0x0201 on a
  // little-endian machine and become 0x0102, which is 258.
  if (big_endian != (std::endian::native == std::endian::big)) u = swap_bytes(u);
  return std::bit_cast<T>(u);
}

template <class T>
T load_le(const std::uint8_t* p) {
  return load_ordered<T>(p, false);
}

// False when the product does not fit in 64 bits; `out` then holds the wrapped value and must not
// be used. The factors are passed by value, so callers may give their running product as both `a`
// and `out`.
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// Expects a code point of at most 0x10FFFF, which its callers ensure. Surrogates get three bytes
// like their neighbours, the form `next_code_point` reads back. U+00E9 becomes C3 A9: 0xC0 | 3,
// then 0x80 | 0x29.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 code point at s[i], advancing i. Lone surrogates are accepted because
// Python writes strings with the "surrogatepass" handler.
bool next_code_point(std::string_view s, std::size_t& i, std::uint32_t& cp) {
  // The caller must ensure i < s.size(). On failure `i` is left where it was, while `cp` may hold
  // a partial value.
  auto b0 = static_cast<std::uint8_t>(s[i]);
  int extra;
  std::uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot begin a character.
    return false;
  }
  // The bytes left include the lead byte, so they must outnumber `extra`. A three-byte character
  // with two bytes left gives 2 <= 2 and is refused before the loop can read past the end.
  if (s.size() - i <= static_cast<std::size_t>(extra)) return false;
  for (int k = 1; k <= extra; ++k) {
    auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong spellings, so that a character has one encoding: C0 80 decodes to 0, below
  // the 0x80 that a two-byte form must reach.
  if (cp < min || cp > 0x10FFFF) return false;
  i += extra + 1;
  return true;
}

// Not base/utf8.h's strict check: the lone surrogates that Python's "surrogatepass" writes
// are text here.
bool valid_utf8(std::string_view s) {
  std::uint32_t cp;
  // The loop has no increment of its own because `next_code_point` moves `i` past the character it
  // read.
  for (std::size_t i = 0; i < s.size();)
    if (!next_code_point(s, i, cp)) return false;
  return true;
}

// Python's "raw-unicode-escape": bytes are Latin-1 code points, except \uXXXX and
// \UXXXXXXXX escapes behind an odd run of backslashes.
bool decode_raw_unicode_escape(std::string_view in, std::string& out) {
  out.clear();
  // Length of the run of backslashes directly before the current character.
  std::size_t backslashes = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\\') {
      ++backslashes;
      // Written at once, since it is not yet known whether this backslash begins an escape. If it
      // does, it is taken out again below.
      append_utf8(out, '\\');
      continue;
    }
    // With two backslashes before a u the count is even, so both backslashes and the u stay text.
    // With one or three, the last backslash belongs to the escape.
    bool escape = (backslashes % 2 == 1) && (c == 'u' || c == 'U');
    backslashes = 0;
    if (!escape) {
      // A byte from 0x80 up turns into two bytes of UTF-8, so the output can be longer than the
      // input.
      append_utf8(out, static_cast<std::uint8_t>(c));
      continue;
    }
    std::size_t digits = c == 'u' ? 4 : 8;
    // Counts the characters behind the u or U, so the digit loop cannot run past the end.
    if (in.size() - i - 1 < digits) return false;
    std::uint32_t cp = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      int d = hex_digit_value(in[i + k]);
      if (d < 0) return false;
      cp = (cp << 4) | static_cast<std::uint32_t>(d);
    }
    if (cp > 0x10FFFF) return false;
    out.pop_back();  // the backslash that introduced the escape
    append_utf8(out, cp);
    // Skips the digits; the loop's own increment then steps over the u or U.
    i += digits;
  }
  return true;
}

// `from_chars` takes a minus sign but no plus, so one leading plus is removed first. The whole
// text must be used up: "12x" stops at the x and fails. A number outside 64 bits fails too, and
// `long_line` tells that case apart afterwards.
bool parse_decimal(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

// Splits a code such as ">i2" into the order '>' and Int16. Without a prefix the order is '='.
// Other kinds and sizes, such as "f2", "b1" or a two-digit size, give nullopt.
std::optional<ElementType> element_from_code(std::string_view code, char& order) {
  order = '=';
  if (!code.empty() && (code[0] == '<' || code[0] == '>' || code[0] == '|' || code[0] == '=')) {
    order = code[0];
    code.remove_prefix(1);
  }
  if (code.size() != 2) return std::nullopt;
  char kind = code[0];
  char size = code[1];
  if (kind == 'f') {
    if (size == '4') return ElementType::Float32;
    if (size == '8') return ElementType::Float64;
  } else if (kind == 'i' || kind == 'u') {
    bool u = kind == 'u';
    switch (size) {
      case '1': return u ? ElementType::UInt8 : ElementType::Int8;
      case '2': return u ? ElementType::UInt16 : ElementType::Int16;
      case '4': return u ? ElementType::UInt32 : ElementType::Int32;
      case '8': return u ? ElementType::UInt64 : ElementType::Int64;
    }
  }
  return std::nullopt;
}

template <class T>
T load_element(const char* p, bool big_endian) {
  return load_ordered<T>(p, big_endian);
}

// A double holds integers exactly up to 2^53, so the 64-bit cases may round. `reduce` therefore
// loads 64-bit scalars directly and comes here for floats and the narrower integers.
double element_as_double(ElementType t, const char* p, bool big_endian) {
  switch (t) {
    case ElementType::Int8: return load_element<std::int8_t>(p, big_endian);
    case ElementType::Int16: return load_element<std::int16_t>(p, big_endian);
    case ElementType::Int32: return load_element<std::int32_t>(p, big_endian);
    case ElementType::Int64: return static_cast<double>(load_element<std::int64_t>(p, big_endian));
    case ElementType::UInt8: return load_element<std::uint8_t>(p, big_endian);
    case ElementType::UInt16: return load_element<std::uint16_t>(p, big_endian);
    case ElementType::UInt32: return load_element<std::uint32_t>(p, big_endian);
    case ElementType::UInt64:
      return static_cast<double>(load_element<std::uint64_t>(p, big_endian));
    case ElementType::Float32: return load_element<float>(p, big_endian);
    case ElementType::Float64: return load_element<double>(p, big_endian);
  }
  return 0;
}

// Needs n * sizeof(T) bytes in `data`. Narrowing to float rounds: of integers, those up to 2^24 in
// magnitude are kept exactly.
template <class T>
void convert_all(std::string_view data, bool big_endian, float* out, std::size_t n) {
  const char* p = data.data();
  for (std::size_t i = 0; i < n; ++i, p += sizeof(T))
    out[i] = static_cast<float>(load_element<T>(p, big_endian));
}

}  // namespace

std::uint64_t NdArray::element_count() const {
  // An empty shape is a zero-dimensional array, which holds one element, so the product starts at
  // 1.
  std::uint64_t n = 1;
  for (auto d : shape)
    if (!checked_mul(n, d, n)) return std::numeric_limits<std::uint64_t>::max();
  return n;
}

std::vector<float> NdArray::to_float32_row_major() const {
  // Counted from the bytes instead of the shape, so the conversion stays inside `data`. The
  // machine's `matching_size` has made the two agree, on which the reordering below relies.
  std::size_t n = data.size() / element_size(element);
  std::vector<float> flat(n);
  switch (element) {
    case ElementType::Int8: convert_all<std::int8_t>(data, big_endian, flat.data(), n); break;
    case ElementType::Int16: convert_all<std::int16_t>(data, big_endian, flat.data(), n); break;
    case ElementType::Int32: convert_all<std::int32_t>(data, big_endian, flat.data(), n); break;
    case ElementType::Int64: convert_all<std::int64_t>(data, big_endian, flat.data(), n); break;
    case ElementType::UInt8: convert_all<std::uint8_t>(data, big_endian, flat.data(), n); break;
    case ElementType::UInt16: convert_all<std::uint16_t>(data, big_endian, flat.data(), n); break;
    case ElementType::UInt32: convert_all<std::uint32_t>(data, big_endian, flat.data(), n); break;
    case ElementType::UInt64: convert_all<std::uint64_t>(data, big_endian, flat.data(), n); break;
    case ElementType::Float32: convert_all<float>(data, big_endian, flat.data(), n); break;
    case ElementType::Float64: convert_all<double>(data, big_endian, flat.data(), n); break;
  }
  // With fewer than two dimensions both orders are the same, and an empty array has no positions
  // to walk.
  if (!fortran_order || shape.size() < 2 || n == 0) return flat;

  // Column-major to row-major: walk the row-major positions with an odometer over the
  // dimensions and keep the matching column-major offset alongside.
  std::vector<float> out(n);
  std::size_t dims = shape.size();
  // In column-major order the first dimension varies fastest. Shape [2, 3] has strides 1 and 2, so
  // the row-major output reads the source offsets 0, 2, 4, 1, 3, 5.
  std::vector<std::uint64_t> stride(dims), index(dims, 0);
  std::uint64_t s = 1;
  for (std::size_t d = 0; d < dims; ++d) {
    stride[d] = s;
    s *= shape[d];
  }
  std::uint64_t src = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = flat[src];
    // Counts up the last dimension first and carries leftwards when it is full. In shape [2, 3],
    // after offset 4 the last index wraps, which takes 2 * 2 off the offset, and the first index
    // adds 1.
    for (std::size_t d = dims; d-- > 0;) {
      if (++index[d] < shape[d]) {
        src += stride[d];
        break;
      }
      // The index had reached shape[d] - 1 before this step, so this takes back exactly what the
      // dimension had added.
      src -= stride[d] * (shape[d] - 1);
      index[d] = 0;
    }
  }
  return out;
}

// The entries keep their order of arrival, duplicates included. Searching from the back returns
// the latest value of a key, as assigning twice in a Python dict would. A bytes key with the same
// characters does not match.
std::optional<PickleValue> PickleDocument::find(PickleValue dict, std::string_view key) const {
  auto items = entries(dict);
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (it->first.type() == PickleValue::Type::String && text(it->first) == key) return it->second;
  return std::nullopt;
}

// The unpickling virtual machine: a value stack, a stack of mark positions and the memo, as
// in Python's own implementation, but with objects built into a `PickleDocument`.
class PickleMachine {
 public:
  // Keeps a view, so the input must live until `run` returns. Text is copied into the document on
  // the way.
  explicit PickleMachine(std::span<const std::uint8_t> in) : in_(in) {}

  // Moves the document out on success, so a machine serves one run.
  tl::expected<PickleDocument, PickleError> run() {
    for (;;) {
      const std::uint8_t* op;
      // Input that ends before a STOP opcode is reported as truncated, even when the stack already
      // holds a complete value.
      if (!take(1, op)) return tl::unexpected(error_);
      if (static_cast<Op>(*op) == Op::Stop) {
        // The result is the top item, which must lie above any mark still open. Items further down
        // are ignored.
        if (!pop(doc_.root_)) return tl::unexpected(error_);
        if (pos_ != in_.size()) return tl::unexpected(PickleError::TrailingData);
        return std::move(doc_);
      }
      if (!step(*op)) return tl::unexpected(error_);
    }
  }

 private:
  using Type = PickleValue::Type;

  // Returns false so that a handler can record the reason and give up in one statement. `error_`
  // has a meaning only after such a false.
  bool fail(PickleError e) {
    error_ = e;
    return false;
  }

  bool take(std::size_t n, const std::uint8_t*& p) {
    // Compares with what is left instead of adding to `pos_`: since `pos_` stays within the input,
    // the subtraction cannot wrap, whereas pos_ + n could for a huge n.
    if (in_.size() - pos_ < n) return fail(PickleError::Truncated);
    p = in_.data() + pos_;
    pos_ += n;
    return true;
  }

  // Yields the text up to the next newline, without it, and moves past it. The view points into
  // the input and so stays valid while later lines are read. A line that lacks its newline counts
  // as truncated.
  bool line(std::string_view& s) {
    const std::uint8_t* start = in_.data() + pos_;
    const void* nl = std::memchr(start, '\n', in_.size() - pos_);
    if (!nl) return fail(PickleError::Truncated);
    std::size_t n = static_cast<const std::uint8_t*>(nl) - start;
    s = std::string_view(reinterpret_cast<const char*>(start), n);
    pos_ += n + 1;
    return true;
  }

  template <class T>
  bool read_le(T& v) {
    const std::uint8_t* p;
    if (!take(sizeof(T), p)) return false;
    v = load_le<T>(p);
    return true;
  }

  void push(PickleValue v) { stack_.push_back(v); }

  // The stack size at the innermost mark, or 0 without one. Items below it belong to an enclosing
  // construct, and `pop`, `top` and `small_tuple` refuse to touch them.
  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

  bool pop(PickleValue& v) {
    if (stack_.size() <= fence()) return fail(PickleError::Malformed);
    v = stack_.back();
    stack_.pop_back();
    return true;
  }

  // The pointer leads into the stack's storage and goes stale with the next push, which may move
  // the items.
  bool top(PickleValue*& v) {
    if (stack_.size() <= fence()) return fail(PickleError::Malformed);
    v = &stack_.back();
    return true;
  }

  // Removes the items above the last mark and the mark itself; they are left in `items_`.
  bool pop_mark() {
    if (marks_.empty()) return fail(PickleError::Malformed);
    std::size_t m = marks_.back();
    marks_.pop_back();
    // With the stack [a, b, c] and a mark at 1, `items_` becomes [b, c] and the stack [a]. The
    // next call overwrites `items_`, so callers use it up or copy it first.
    items_.assign(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
    stack_.resize(m);
    return true;
  }

  // The handle is a position in the list, so it keeps naming the same string as more are added.
  PickleValue new_string(std::string s, Type t) {
    doc_.strings_.push_back(std::move(s));
    return PickleValue::object(t, static_cast<std::uint32_t>(doc_.strings_.size() - 1));
  }

  PickleValue new_sequence(std::vector<PickleValue> items, Type t) {
    // Settled once, at creation: a tuple is hashable if its items are, and a list is not. The
    // items exist already and carry their own flags, so nested tuples need no recursion.
    bool hashable = t == Type::Tuple;
    if (hashable)
      for (auto v : items) hashable = hashable && is_hashable(v);
    doc_.sequences_.push_back(std::move(items));
    // Pushed together with the sequence, so that one position serves both lists.
    hashable_.push_back(hashable);
    return PickleValue::object(t, static_cast<std::uint32_t>(doc_.sequences_.size() - 1));
  }

  PickleValue new_dict() {
    doc_.dicts_.emplace_back();
    return PickleValue::object(Type::Dict, static_cast<std::uint32_t>(doc_.dicts_.size() - 1));
  }

  PickleValue new_global(Global g) {
    doc_.globals_.push_back(static_cast<std::uint8_t>(g));
    return PickleValue::object(Type::Global, static_cast<std::uint32_t>(doc_.globals_.size() - 1));
  }

  bool is_hashable(PickleValue v) const {
    switch (v.type()) {
      case Type::List:
      case Type::Dict:
      case Type::Array: return false;
      // The tuple (1, [2]) was flagged false when it was built, because of its list.
      case Type::Tuple: return hashable_[v.ref()];
      default: return true;
    }
  }

  bool is_global(PickleValue v, Global g) const {
    return v.type() == Type::Global && doc_.globals_[v.ref()] == static_cast<std::uint8_t>(g);
  }

  bool set_item(PickleValue dict, PickleValue key, PickleValue value) {
    // An unhashable key, such as a list, would raise an error in Python as well. Equal keys are
    // not looked for: the pair is appended, and `PickleDocument::find` prefers the later one.
    if (dict.type() != Type::Dict || !is_hashable(key)) return fail(PickleError::Malformed);
    doc_.dicts_[dict.ref()].emplace_back(key, value);
    return true;
  }

  bool append(PickleValue list, PickleValue value) {
    // Refusing tuples here also keeps their flags in `hashable_` true, since a tuple cannot change
    // once it is made.
    if (list.type() != Type::List) return fail(PickleError::Malformed);
    doc_.sequences_[list.ref()].push_back(value);
    return true;
  }

  bool memo_get(std::uint64_t key) {
    auto it = memo_.find(key);
    if (it == memo_.end()) return fail(PickleError::Malformed);
    // Pushes a handle to the same object, not a copy, so a list fetched here shows what is
    // appended to it elsewhere. A list can thus come to contain itself, which code that walks the
    // document has to allow for.
    push(it->second);
    return true;
  }

  // The value stays on the stack, and a key already in use is overwritten. Containers are often
  // stored while still empty; the handle lets later lookups see what was filled in since.
  bool memo_put(std::uint64_t key) {
    PickleValue* v;
    if (!top(v)) return false;
    memo_[key] = *v;
    return true;
  }

  bool line_number(std::uint64_t& out) {
    std::string_view s;
    std::int64_t v;
    if (!line(s)) return false;
    if (!parse_decimal(s, v) || v < 0) return fail(PickleError::Malformed);
    out = static_cast<std::uint64_t>(v);
    return true;
  }

  bool counted_bytes(std::uint64_t n, Type t) {
    const std::uint8_t* p;
    // Checked on the full 64-bit count, since `take` has a size_t that may be narrower. It also
    // comes before the copy, so a false length cannot ask for more memory than the input has
    // bytes.
    if (in_.size() - pos_ < n) return fail(PickleError::Truncated);
    take(n, p);
    std::string s(reinterpret_cast<const char*>(p), n);
    // Text must be valid UTF-8 because `next_code_point` and `find` work on it later. Bytes may
    // hold anything.
    if (t == Type::String && !valid_utf8(s)) return fail(PickleError::Malformed);
    push(new_string(std::move(s), t));
    return true;
  }

  // Python 2 byte strings, which Python 3 decodes as ASCII by default.
  bool ascii_string(std::uint64_t n) {
    const std::uint8_t* p;
    if (in_.size() - pos_ < n) return fail(PickleError::Truncated);
    take(n, p);
    // Bytes from 0x80 up are not ASCII. Refusing them also means the result is valid UTF-8 without
    // a second check.
    for (std::uint64_t i = 0; i < n; ++i)
      if (p[i] >= 0x80) return fail(PickleError::Malformed);
    push(new_string(std::string(reinterpret_cast<const char*>(p), n), Type::String));
    return true;
  }

  // LONG1 / LONG4 operands: little-endian two's complement of any length.
  bool long_bytes(std::uint64_t n) {
    const std::uint8_t* p;
    if (in_.size() - pos_ < n) return fail(PickleError::Truncated);
    take(n, p);
    // An operand of no bytes is how the protocol writes zero, and p[n - 1] below would not exist.
    if (n == 0) {
      push(PickleValue::integer(0));
      return true;
    }
    // The last byte is the most significant one, and its top bit carries the sign.
    bool negative = (p[n - 1] & 0x80) != 0;
    std::uint8_t fill = negative ? 0xFF : 0x00;
    // Bytes from the ninth on may only repeat the sign; any other content means a number beyond 64
    // bits.
    for (std::uint64_t i = 8; i < n; ++i)
      if (p[i] != fill) return fail(PickleError::Unsupported);
    // Starts from all sign bits and replaces the bytes that are present. The single byte FE gives
    // 0xFFFFFFFFFFFFFFFE, which is -2.
    std::uint64_t u = negative ? ~std::uint64_t{0} : 0;
    for (std::uint64_t i = 0; i < n && i < 8; ++i) {
      u &= ~(std::uint64_t{0xFF} << (8 * i));
      u |= std::uint64_t{p[i]} << (8 * i);
    }
    auto v = static_cast<std::int64_t>(u);
    // Nine or more bytes whose value still needs the ninth (e.g. 2**63) do not fit.
    if (n > 8 && (v < 0) != negative) return fail(PickleError::Unsupported);
    push(PickleValue::integer(v));
    return true;
  }

  // Both opcodes that name a global end here. A name outside the table fails as soon as it is
  // read, even if nothing would have called it.
  bool global(std::string_view module, std::string_view name) {
    auto g = allowed_global(module, name);
    if (!g) return fail(PickleError::Unsupported);
    push(new_global(*g));
    return true;
  }

  bool dtype_value(PickleValue v, PickleDocument::Dtype& out) {
    if (v.type() != Type::Dtype) return fail(PickleError::Malformed);
    out = doc_.dtypes_[v.ref()];
    return true;
  }

  bool shape_value(PickleValue v, std::vector<std::uint64_t>& shape) {
    shape.clear();
    // NumPy allows a bare integer as a shape, so n stands for (n,). An empty tuple passes the loop
    // below and gives a zero-dimensional array.
    if (v.type() == Type::Int) {
      if (v.as_int() < 0) return fail(PickleError::Malformed);
      shape.push_back(static_cast<std::uint64_t>(v.as_int()));
      return true;
    }
    if (v.type() != Type::Tuple) return fail(PickleError::Malformed);
    for (auto d : doc_.items(v)) {
      if (d.type() != Type::Int || d.as_int() < 0) return fail(PickleError::Malformed);
      shape.push_back(static_cast<std::uint64_t>(d.as_int()));
    }
    return true;
  }

  // Checks that `data` holds exactly the elements `shape` and `element` call for.
  bool matching_size(const std::vector<std::uint64_t>& shape, ElementType element,
                     std::size_t bytes) {
    // Shape [2, 3] of Float32 calls for 2 * 3 * 4 = 24 bytes. The products are checked because a
    // wrapped one could equal the byte count by accident, and later code would then trust a false
    // shape.
    std::uint64_t n = 1;
    for (auto d : shape)
      if (!checked_mul(n, d, n)) return fail(PickleError::Malformed);
    if (!checked_mul(n, element_size(element), n) || n != bytes)
      return fail(PickleError::Malformed);
    return true;
  }

  bool reduce() {
    PickleValue args, callable;
    // The arguments were pushed after the callable, so they come off first.
    if (!pop(args) || !pop(callable)) return false;
    if (callable.type() != Type::Global) return fail(PickleError::Unsupported);
    if (args.type() != Type::Tuple) return fail(PickleError::Malformed);
    // A view of the argument tuple. The cases below add strings, arrays and dtypes but no
    // sequence, so the list it comes from does not change while it is read.
    auto a = doc_.items(args);
    auto g = static_cast<Global>(doc_.globals_[callable.ref()]);
    switch (g) {
      case Global::Reconstruct: {
        // The empty array that a following BUILD fills in.
        if (a.size() != 3 || !is_global(a[0], Global::NdarrayClass))
          return fail(PickleError::Unsupported);
        std::vector<std::uint64_t> shape;
        if (!shape_value(a[1], shape)) return false;
        // Zero bytes fit just those shapes that have a zero dimension, such as NumPy's usual (0,).
        // Any other shape would claim elements for which no data has come yet. This replaces the
        // reason set by `matching_size`.
        if (!matching_size(shape, ElementType::Int8, 0)) return fail(PickleError::Unsupported);
        NdArray arr;
        arr.shape = std::move(shape);
        doc_.arrays_.push_back(std::move(arr));
        push(PickleValue::object(Type::Array, static_cast<std::uint32_t>(doc_.arrays_.size() - 1)));
        return true;
      }
      case Global::DtypeClass: {
        // Further arguments, such as NumPy's align and copy flags, are not looked at.
        if (a.empty() || a[0].type() != Type::String) return fail(PickleError::Malformed);
        char order;
        auto element = element_from_code(doc_.text(a[0]), order);
        if (!element) return fail(PickleError::Unsupported);
        // The order from the code is preliminary: NumPy sends a BUILD next, which sets it again.
        doc_.dtypes_.push_back({*element, order == '>'});
        push(PickleValue::object(Type::Dtype, static_cast<std::uint32_t>(doc_.dtypes_.size() - 1)));
        return true;
      }
      case Global::Scalar: {
        PickleDocument::Dtype dt;
        if (a.size() != 2 || !dtype_value(a[0], dt)) return fail(PickleError::Malformed);
        if (a[1].type() != Type::Bytes) return fail(PickleError::Malformed);
        auto raw = doc_.text(a[1]);
        // A scalar is the raw bytes of exactly one element, so the loads below stay in bounds.
        if (raw.size() != element_size(dt.element)) return fail(PickleError::Malformed);
        if (dt.element == ElementType::Float32 || dt.element == ElementType::Float64) {
          push(PickleValue::floating(element_as_double(dt.element, raw.data(), dt.big_endian)));
        } else if (dt.element == ElementType::UInt64) {
          auto u = load_element<std::uint64_t>(raw.data(), dt.big_endian);
          // The document holds integers as signed 64-bit values, so anything above 2^63 - 1 is
          // refused instead of turning negative.
          if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(PickleError::Unsupported);
          push(PickleValue::integer(static_cast<std::int64_t>(u)));
        } else if (dt.element == ElementType::Int64) {
          push(PickleValue::integer(load_element<std::int64_t>(raw.data(), dt.big_endian)));
        } else {
          // The types left have at most 32 bits. A double holds them exactly, so the way through
          // it loses nothing.
          push(PickleValue::integer(
              static_cast<std::int64_t>(element_as_double(dt.element, raw.data(), dt.big_endian))));
        }
        return true;
      }
      case Global::FromBuffer: {
        // _frombuffer(buffer, dtype, shape, order[, axis_order])
        PickleDocument::Dtype dt;
        if (a.size() < 4 || a.size() > 5) return fail(PickleError::Malformed);
        if (a[0].type() != Type::Bytes || !dtype_value(a[1], dt))
          return fail(PickleError::Malformed);
        // An axis order would mean a further permutation of the dimensions, which is not
        // supported; None asks for none.
        if (a.size() == 5 && a[4].type() != Type::None) return fail(PickleError::Unsupported);
        if (a[3].type() != Type::String) return fail(PickleError::Malformed);
        auto order = doc_.text(a[3]);
        if (order != "C" && order != "F" && order != "A") return fail(PickleError::Unsupported);
        NdArray arr;
        if (!shape_value(a[2], arr.shape)) return false;
        arr.element = dt.element;
        arr.big_endian = dt.big_endian;
        // "C" and "A" are both read as row-major.
        arr.fortran_order = order == "F";
        // Must come before the data is attached, since later reads rely on shape, element type and
        // bytes agreeing.
        if (!matching_size(arr.shape, arr.element, doc_.text(a[0]).size())) return false;
        arr.data = doc_.text(a[0]);  // shared with the bytes object, as NumPy's buffer is
        doc_.arrays_.push_back(std::move(arr));
        push(PickleValue::object(Type::Array, static_cast<std::uint32_t>(doc_.arrays_.size() - 1)));
        return true;
      }
      case Global::CodecsEncode: {
        if (a.size() != 2 || a[0].type() != Type::String || a[1].type() != Type::String)
          return fail(PickleError::Malformed);
        auto encoding = doc_.text(a[1]);
        if (encoding != "latin1" && encoding != "latin-1") return fail(PickleError::Unsupported);
        std::string_view s = doc_.text(a[0]);
        std::string bytes;
        // UTF-8 takes at least one byte per character, so the text length is enough room for the
        // result.
        bytes.reserve(s.size());
        std::uint32_t cp;
        for (std::size_t i = 0; i < s.size();) {
          // The text carries one character per original byte: C3 A9 decodes to U+00E9 and gives
          // back the byte E9. A character above U+00FF has no Latin-1 byte.
          if (!next_code_point(s, i, cp) || cp > 0xFF) return fail(PickleError::Malformed);
          bytes.push_back(static_cast<char>(cp));
        }
        push(new_string(std::move(bytes), Type::Bytes));
        return true;
      }
      case Global::BytesClass:
      case Global::ByteArrayClass: {
        // Calling bytes or bytearray without arguments gives an empty object.
        if (a.empty()) {
          push(new_string({}, Type::Bytes));
          return true;
        }
        // Copying existing bytes is the one form with an argument that is accepted; a list of
        // integers, for example, is not. A bytearray becomes plain bytes here.
        if (a.size() != 1 || a[0].type() != Type::Bytes) return fail(PickleError::Unsupported);
        push(new_string(std::string(doc_.text(a[0])), Type::Bytes));
        return true;
      }
      // The class serves as the first argument of `_reconstruct` and is not called itself.
      case Global::NdarrayClass: break;
    }
    return fail(PickleError::Unsupported);
  }

  bool build() {
    PickleValue state, *obj;
    // The state is popped but the object stays on the stack and is changed in place, so handles
    // already in the memo see the change too.
    if (!pop(state) || !top(obj)) return false;
    if (state.type() != Type::Tuple) return fail(PickleError::Malformed);
    auto s = doc_.items(state);
    if (obj->type() == Type::Dtype) {
      // (version, byte order, subarray, names, fields, ...): only simple dtypes.
      if (s.size() < 5 || s[1].type() != Type::String) return fail(PickleError::Malformed);
      // A subarray, field names or fields would make an element more than one plain number.
      for (int i = 2; i <= 4; ++i)
        if (s[i].type() != Type::None) return fail(PickleError::Unsupported);
      auto order = doc_.text(s[1]);
      if (order != "<" && order != ">" && order != "|" && order != "=")
        return fail(PickleError::Malformed);
      // Replaces the byte order and leaves the element type from the dtype call. Arrays made
      // earlier have copied the old order and do not follow.
      doc_.dtypes_[obj->ref()].big_endian = order == ">";
      return true;
    }
    if (obj->type() != Type::Array) return fail(PickleError::Unsupported);
    // ([version,] shape, dtype, is_fortran, raw bytes)
    if (s.size() == 5) s = s.subspan(1);
    if (s.size() != 4) return fail(PickleError::Malformed);
    // Put together apart and moved in at the end, so that a failed check does not leave the array
    // half filled.
    NdArray arr;
    PickleDocument::Dtype dt;
    if (!shape_value(s[0], arr.shape) || !dtype_value(s[1], dt)) return false;
    if (s[2].type() != Type::Bool && s[2].type() != Type::Int) return fail(PickleError::Malformed);
    // For arrays of Python objects NumPy writes a list here, which holds no raw numbers.
    if (s[3].type() != Type::Bytes) return fail(PickleError::Unsupported);
    arr.element = dt.element;
    arr.big_endian = dt.big_endian;
    // Set when the bytes are in column-major order. They are stored as they came, and
    // `to_float32_row_major` does the reordering.
    arr.fortran_order = s[2].as_int() != 0;
    if (!matching_size(arr.shape, arr.element, doc_.text(s[3]).size())) return false;
    arr.data = doc_.text(s[3]);
    doc_.arrays_[obj->ref()] = std::move(arr);
    return true;
  }

  // Reads an operand stored as a little-endian N: a count, a memo key. A negative signed
  // one is malformed.
  template <class N>
  bool read_operand(std::uint64_t& out) {
    N v;
    if (!read_le(v)) return false;
    // The test exists for signed operands alone. Without it, a length of -1 would become 2^64 - 1
    // in the cast below.
    if constexpr (std::is_signed_v<N>) {
      if (v < 0) return fail(PickleError::Malformed);
    }
    out = static_cast<std::uint64_t>(v);
    return true;
  }

  template <class N>
  bool binary_int() {
    N v;
    if (!read_le(v)) return false;
    // The type N decides the sign: FF FF read as uint16 is 65535, while FF FF FF FF read as int32
    // is -1.
    push(PickleValue::integer(v));
    return true;
  }

  // INT, which is also how protocol 0 spells bools.
  bool int_line() {
    std::string_view s;
    std::int64_t v;
    if (!line(s)) return false;
    // The two-character texts alone mean bools; "0" and "1" are still integers.
    if (s == "00" || s == "01") {
      push(PickleValue::boolean(s == "01"));
      return true;
    }
    if (!parse_decimal(s, v)) return fail(PickleError::Malformed);
    push(PickleValue::integer(v));
    return true;
  }

  bool long_line() {
    std::string_view s;
    std::int64_t v;
    if (!line(s)) return false;
    // Python 2 ended its long integers with an L, and protocol 0 keeps that ending.
    if (!s.empty() && s.back() == 'L') s.remove_suffix(1);
    if (!parse_decimal(s, v)) {
      // Well-formed digits that merely overflow are a number we cannot hold.
      bool digits = !s.empty();
      // A sign may stand in the first place only. "99999999999999999999" passes and is
      // Unsupported, while "12x" is Malformed.
      for (std::size_t i = 0; i < s.size(); ++i)
        digits =
            digits && ((s[i] >= '0' && s[i] <= '9') || (i == 0 && (s[i] == '-' || s[i] == '+')));
      // More than one character is required because a lone sign passes the loop too, and a lone
      // digit would have parsed.
      return fail(digits && s.size() > 1 ? PickleError::Unsupported : PickleError::Malformed);
    }
    push(PickleValue::integer(v));
    return true;
  }

  bool float_line() {
    std::string_view s;
    if (!line(s)) return false;
    // As in `parse_decimal`, `from_chars` does not take a leading plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double d;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size())
      return fail(PickleError::Malformed);
    push(PickleValue::floating(d));
    return true;
  }

  // BINFLOAT, the one big-endian operand of the protocol.
  bool binary_float() {
    const std::uint8_t* p;
    if (!take(8, p)) return false;
    std::uint64_t u = 0;
    // Shifting in the most significant byte first gives the same bits on any host, so no swap is
    // needed.
    for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
    push(PickleValue::floating(std::bit_cast<double>(u)));
    return true;
  }

  // UNICODE, raw-unicode-escape text on a line of its own.
  bool unicode_line() {
    std::string_view s;
    std::string out;
    if (!line(s)) return false;
    if (!decode_raw_unicode_escape(s, out)) return fail(PickleError::Malformed);
    push(new_string(std::move(out), Type::String));
    return true;
  }

  template <class N>
  bool counted_text(Type t) {
    std::uint64_t n;
    // The && matters: `n` has no value when the operand was cut short, and then it is not used.
    return read_operand<N>(n) && counted_bytes(n, t);
  }

  template <class N>
  bool counted_ascii() {
    std::uint64_t n;
    return read_operand<N>(n) && ascii_string(n);
  }

  template <class N>
  bool counted_long() {
    std::uint64_t n;
    return read_operand<N>(n) && long_bytes(n);
  }

  bool sequence_from_mark(Type t) {
    if (!pop_mark()) return false;
    // The items are copied into the new sequence, so `items_` keeps its storage for the next mark.
    push(new_sequence(items_, t));
    return true;
  }

  // TUPLE1 to TUPLE3: the top n items, which a mark must not cut.
  bool small_tuple(std::size_t n) {
    // With a mark at 3 and 4 items on the stack, a pair would need 3 + 2 = 5, so it is refused.
    if (stack_.size() < fence() + n) return fail(PickleError::Malformed);
    std::vector<PickleValue> items(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
    stack_.resize(stack_.size() - n);
    push(new_sequence(std::move(items), Type::Tuple));
    return true;
  }

  bool dict_from_mark() {
    if (!pop_mark()) return false;
    // Keys and values alternate, so an odd count leaves a key without a value, and items_[i + 1]
    // would run past the end.
    if (items_.size() % 2 != 0) return fail(PickleError::Malformed);
    auto d = new_dict();
    for (std::size_t i = 0; i < items_.size(); i += 2)
      if (!set_item(d, items_[i], items_[i + 1])) return false;
    push(d);
    return true;
  }

  bool append_one() {
    PickleValue v, *list;
    // The value lies on top, so it is popped first; the list stays on the stack for further
    // appends.
    return pop(v) && top(list) && append(*list, v);
  }

  bool append_marked() {
    PickleValue* list;
    // The mark has to go first: the list lies below it, and `top` does not reach past an open
    // mark.
    if (!pop_mark() || !top(list)) return false;
    for (auto v : items_)
      if (!append(*list, v)) return false;
    return true;
  }

  bool set_one() {
    PickleValue key, value, *dict;
    // The value was pushed after its key and comes off before it. The dict stays on the stack.
    return pop(value) && pop(key) && top(dict) && set_item(*dict, key, value);
  }

  bool set_marked() {
    PickleValue* dict;
    if (!pop_mark()) return false;
    if (items_.size() % 2 != 0) return fail(PickleError::Malformed);
    // Like the list in `append_marked`, the dict lies below the mark and comes within reach once
    // that is gone.
    if (!top(dict)) return false;
    for (std::size_t i = 0; i < items_.size(); i += 2)
      if (!set_item(*dict, items_[i], items_[i + 1])) return false;
    return true;
  }

  bool global_lines() {
    std::string_view module, name;
    // The operands of && run from left to right, which reads the module line before the name line.
    return line(module) && line(name) && global(module, name);
  }

  bool stack_global() {
    PickleValue module, name;
    // The name was pushed last. Both must be text, which ensures that `text` is asked for strings.
    if (!pop(name) || !pop(module)) return false;
    if (module.type() != Type::String || name.type() != Type::String)
      return fail(PickleError::Malformed);
    return global(doc_.text(module), doc_.text(name));
  }

  // ---- one handler per family of opcodes; `dispatch_table` says which reads which ----

  bool stack_op(Op op) {
    PickleValue v, *t;
    switch (op) {
      case Op::Mark: marks_.push_back(stack_.size()); return true;
      case Op::Pop:  // an item, or an empty mark
        // When nothing lies above the innermost mark, POP removes the mark, as in Python. A plain
        // `pop` would fail at the fence.
        if (!marks_.empty() && stack_.size() == marks_.back()) {
          marks_.pop_back();
          return true;
        }
        return pop(v);
      // The removed items stay in `items_`, where nothing reads them.
      case Op::PopMark: return pop_mark();
      case Op::Dup:
        if (!top(t)) return false;
        // Copies the handle, so both stack entries name one object.
        push(*t);
        return true;
      default: return not_an_opcode(op);
    }
  }

  bool number_op(Op op) {
    switch (op) {
      case Op::None: push(PickleValue::none()); return true;
      case Op::NewTrue: push(PickleValue::boolean(true)); return true;
      case Op::NewFalse: push(PickleValue::boolean(false)); return true;
      case Op::Int: return int_line();
      case Op::Long: return long_line();
      case Op::BinInt: return binary_int<std::int32_t>();
      case Op::BinInt1: return binary_int<std::uint8_t>();
      case Op::BinInt2: return binary_int<std::uint16_t>();
      case Op::Long1: return counted_long<std::uint8_t>();
      case Op::Long4: return counted_long<std::int32_t>();
      case Op::Float: return float_line();
      case Op::BinFloat: return binary_float();
      default: return not_an_opcode(op);
    }
  }

  bool string_op(Op op) {
    switch (op) {
      case Op::Unicode: return unicode_line();
      case Op::BinUnicode: return counted_text<std::uint32_t>(Type::String);
      case Op::ShortBinUnicode: return counted_text<std::uint8_t>(Type::String);
      case Op::BinUnicode8: return counted_text<std::uint64_t>(Type::String);
      case Op::ShortBinBytes: return counted_text<std::uint8_t>(Type::Bytes);
      case Op::BinBytes: return counted_text<std::uint32_t>(Type::Bytes);
      case Op::BinBytes8:
      case Op::ByteArray8: return counted_text<std::uint64_t>(Type::Bytes);
      case Op::ShortBinString: return counted_ascii<std::uint8_t>();
      case Op::BinString: return counted_ascii<std::int32_t>();
      default: return not_an_opcode(op);
    }
  }

  bool new_container_op(Op op) {
    switch (op) {
      case Op::EmptyList: push(new_sequence({}, Type::List)); return true;
      case Op::EmptyTuple: push(new_sequence({}, Type::Tuple)); return true;
      case Op::EmptyDict: push(new_dict()); return true;
      case Op::List: return sequence_from_mark(Type::List);
      case Op::Tuple: return sequence_from_mark(Type::Tuple);
      case Op::Tuple1: return small_tuple(1);
      case Op::Tuple2: return small_tuple(2);
      case Op::Tuple3: return small_tuple(3);
      case Op::Dict: return dict_from_mark();
      default: return not_an_opcode(op);
    }
  }

  bool fill_container_op(Op op) {
    switch (op) {
      case Op::Append: return append_one();
      case Op::Appends: return append_marked();
      case Op::SetItem: return set_one();
      case Op::SetItems: return set_marked();
      default: return not_an_opcode(op);
    }
  }

  bool memo_op(Op op) {
    std::uint64_t k;
    switch (op) {
      case Op::Get: return line_number(k) && memo_get(k);
      case Op::BinGet: return read_operand<std::uint8_t>(k) && memo_get(k);
      case Op::LongBinGet: return read_operand<std::uint32_t>(k) && memo_get(k);
      case Op::Put: return line_number(k) && memo_put(k);
      case Op::BinPut: return read_operand<std::uint8_t>(k) && memo_put(k);
      case Op::LongBinPut: return read_operand<std::uint32_t>(k) && memo_put(k);
      // The key is the number of entries so far: with keys 0 and 1 in use, the next is 2. Python's
      // pickler counts the same way.
      case Op::Memoize: return memo_put(memo_.size());
      default: return not_an_opcode(op);
    }
  }

  bool object_op(Op op) {
    switch (op) {
      case Op::Global: return global_lines();
      case Op::StackGlobal: return stack_global();
      case Op::Reduce: return reduce();
      case Op::Build: return build();
      default: return not_an_opcode(op);
    }
  }

  bool framing_op(Op op) {
    const std::uint8_t* p;
    std::uint64_t n;
    switch (op) {
      case Op::Proto:
        if (!take(1, p)) return false;
        // Protocol 5 is the highest one handled. The number is not kept, so it does not limit
        // which opcodes may follow.
        if (*p > 5) return fail(PickleError::Unsupported);
        return true;
      case Op::Frame:  // only a hint for buffering; the frame must be present
        if (!read_le(n)) return false;
        // The position does not move: the frame's content is made of ordinary opcodes that the
        // main loop reads next.
        if (in_.size() - pos_ < n) return fail(PickleError::Truncated);
        return true;
      default: return not_an_opcode(op);
    }
  }

  // Opcodes of the protocol that build something other than plain data.
  bool refused_op(Op) { return fail(PickleError::Unsupported); }

  // Serves bytes that no opcode uses and, as the default in the handlers, opcodes that are routed
  // to a handler without a case for them.
  bool not_an_opcode(Op) { return fail(PickleError::Malformed); }

  using Handler = bool (PickleMachine::*)(Op);

  static std::array<Handler, 256> dispatch_table() {
    std::array<Handler, 256> table;
    // Filled before any routing, so that a byte without a route leads to an error instead of an
    // unset pointer. A new opcode needs both a route here and a case in its handler.
    table.fill(&PickleMachine::not_an_opcode);
    auto route = [&table](Handler h, std::initializer_list<Op> ops) {
      for (Op op : ops) table[static_cast<std::uint8_t>(op)] = h;
    };
    route(&PickleMachine::stack_op, {Op::Mark, Op::Pop, Op::PopMark, Op::Dup});
    route(&PickleMachine::number_op,
          {Op::None, Op::NewTrue, Op::NewFalse, Op::Int, Op::Long, Op::BinInt, Op::BinInt1,
           Op::BinInt2, Op::Long1, Op::Long4, Op::Float, Op::BinFloat});
    route(&PickleMachine::string_op,
          {Op::Unicode, Op::BinUnicode, Op::ShortBinUnicode, Op::BinUnicode8, Op::ShortBinBytes,
           Op::BinBytes, Op::BinBytes8, Op::ByteArray8, Op::ShortBinString, Op::BinString});
    route(&PickleMachine::new_container_op,
          {Op::EmptyList, Op::EmptyTuple, Op::EmptyDict, Op::List, Op::Tuple, Op::Tuple1,
           Op::Tuple2, Op::Tuple3, Op::Dict});
    route(&PickleMachine::fill_container_op, {Op::Append, Op::Appends, Op::SetItem, Op::SetItems});
    route(&PickleMachine::memo_op,
          {Op::Get, Op::BinGet, Op::LongBinGet, Op::Put, Op::BinPut, Op::LongBinPut, Op::Memoize});
    route(&PickleMachine::object_op, {Op::Global, Op::StackGlobal, Op::Reduce, Op::Build});
    route(&PickleMachine::framing_op, {Op::Proto, Op::Frame});
    // Persistent ids, class instances, the extension registry, sets, out-of-band buffers
    // and Python 2's quoted strings.
    route(&PickleMachine::refused_op,
          {Op::PersId, Op::BinPersId, Op::Inst, Op::Obj, Op::NewObj, Op::NewObjEx, Op::Ext1,
           Op::Ext2, Op::Ext4, Op::EmptySet, Op::AddItems, Op::FrozenSet, Op::NextBuffer,
           Op::ReadOnlyBuffer, Op::String});
    return table;
  }

  bool step(std::uint8_t byte) {
    // Built on the first call and shared by all machines afterwards. C++ guarantees that this
    // happens once even with several threads.
    static const std::array<Handler, 256> table = dispatch_table();
    return (this->*table[byte])(static_cast<Op>(byte));
  }

  std::span<const std::uint8_t> in_;
  // Stays at or below the input size, on which the length checks rely.
  std::size_t pos_ = 0;
  PickleError error_ = PickleError::Malformed;
  PickleDocument doc_;
  std::vector<PickleValue> stack_;
  // Stack sizes at the open marks, innermost last. They do not decrease, since items below a mark
  // cannot be popped while it is open.
  std::vector<std::size_t> marks_;
  // What the last `pop_mark` removed; a member so that its storage is reused.
  std::vector<PickleValue> items_;
  // One flag per entry of `doc_.sequences_`, at the same position.
  std::vector<bool> hashable_;
  // A map instead of a list because the input chooses the keys: an entry at 4000000000 costs no
  // more than one at 0.
  std::unordered_map<std::uint64_t, PickleValue> memo_;
};

// In table order, with the old and new NumPy module paths as entries of their own.
std::vector<PickleGlobalName> allowed_pickle_globals() {
  std::vector<PickleGlobalName> names;
  for (const auto& allowed : kAllowedGlobals) names.push_back(allowed.name);
  return names;
}

tl::expected<PickleDocument, PickleError> read_pickle(std::span<const std::uint8_t> bytes) {
  // A fresh machine for each call, so no stack, memo or error carries over from one pickle to the
  // next.
  return PickleMachine(bytes).run();
}

}  // namespace tarn
