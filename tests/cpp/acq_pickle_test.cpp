// The native pickle reader against pickles made by Python and NumPy (protocols 0 to 5), its
// refusals, and pedestal loading and correction built on it.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <zlib.h>

#include "acq/pedestal.h"
#include "acq/pickle_reader.h"

#include "acq_pickle_fixtures.inc"

namespace {

using namespace std::literals;
using tarn::PickleDocument;
using tarn::PickleError;
using tarn::PickleValue;
using Type = PickleValue::Type;

// The span borrows the caller's storage and copies nothing, so that storage must outlive each use.
// A temporary string passed straight into a call lives until the end of the full expression, which
// covers the call itself.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex(std::string_view bytes) {
  std::string out;
  // Iterating as unsigned char keeps bytes from 0x80 upward at two digits, so 0xe9 gives "e9" and
  // not a sign-extended number.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Builds a NumPy-style type string from the element type and byte order: a big-endian Float64
// gives ">f8", and a one-byte element gets '|' because byte order has no meaning for it. The
// unsigned test is a range check, so UInt8 to UInt64 must stay contiguous in the enum. Whatever is
// neither float nor in that range is shown as 'i'.
std::string dtype_text(const tarn::NdArray& a) {
  using E = tarn::ElementType;
  std::size_t size = tarn::element_size(a.element);
  char kind = (a.element == E::Float32 || a.element == E::Float64) ? 'f'
              : (a.element >= E::UInt8 && a.element <= E::UInt64)  ? 'u'
                                                                   : 'i';
  char order = size == 1 ? '|' : a.big_endian ? '>' : '<';
  return fmt::format("{}{}{}", order, kind, size);
}

// Same text form as `render` in make_pickle_fixtures.py.
std::string render(const PickleDocument& doc, PickleValue v, int depth = 0) {
  // A pickle may hold a list that contains itself, so the depth limit is what ends the recursion.
  // The root is depth 0, and a value seven levels down becomes "...". The fixtures carry the same
  // cut-off in their expected text, so both sides must change together.
  if (depth > 6) return "...";
  // The callback has to return std::string, because the separator in front of it is a bare
  // character pointer. An empty sequence gives empty text, so an empty list renders as "[]".
  auto join = [&](auto items, auto each) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + each(items[i]);
    return out;
  };
  switch (v.type()) {
    case Type::None: return "None";
    case Type::Bool: return v.as_bool() ? "True" : "False";
    case Type::Int: return std::to_string(v.as_int());
    // Printing the bit pattern makes the comparison exact and tells 0.0 from -0.0. For example,
    // 1.5 gives f3ff8000000000000.
    case Type::Float: return fmt::format("f{:016x}", std::bit_cast<std::uint64_t>(v.as_float()));
    case Type::String: return "s" + hex(doc.text(v));
    case Type::Bytes: return "b" + hex(doc.text(v));
    case Type::List:
      return "[" + join(doc.items(v), [&](PickleValue x) { return render(doc, x, depth + 1); }) +
             "]";
    case Type::Tuple:
      return "(" + join(doc.items(v), [&](PickleValue x) { return render(doc, x, depth + 1); }) +
             ")";
    case Type::Dict:
      return "{" +
             join(doc.entries(v),
                  [&](const auto& kv) {
                    return render(doc, kv.first, depth + 1) + ":" +
                           render(doc, kv.second, depth + 1);
                  }) +
             "}";
    case Type::Array: {
      const auto& a = doc.array(v);
      // The join puts commas between dimensions, and the replace turns them into 'x' so they can't
      // be confused with the commas between container items: 2 by 3 becomes "2x3". An array
      // without dimensions gets empty text here.
      std::string shape = join(a.shape, [](std::uint64_t d) { return std::to_string(d); });
      std::replace(shape.begin(), shape.end(), ',', 'x');
      auto values = a.to_float32_row_major();
      std::string raw(values.size() * 4, '\0');
      // An empty vector may return a null data pointer, which memcpy must not be given even for
      // zero bytes.
      if (!raw.empty()) std::memcpy(raw.data(), values.data(), raw.size());  // little-endian host
      return "a" + dtype_text(a) + ":" + shape + ":" + hex(raw);
    }
    case Type::Dtype: return "dtype";
    case Type::Global: return "global";
  }
  // Each case above returns, so only a type without a case gets here.
  return "?";
}

TEST(PickleReader, ReadsWhatPythonWrites) {
  for (const auto& f : kAcceptedPickles) {
    SCOPED_TRACE(fmt::format("{} protocol {}", f.name, f.protocol));
    auto doc = tarn::read_pickle(as_bytes(f.bytes));
    // ASSERT leaves the whole test, because the next line dereferences the document. The EXPECT on
    // the rendering lets the remaining fixtures run after a mismatch.
    ASSERT_TRUE(doc) << tarn::message(doc.error());
    EXPECT_EQ(render(*doc, doc->root()), f.rendering);
  }
}

TEST(PickleReader, KeepsSharedObjectsShared) {
  // [a, a, (a,)] with a = [1, 2]: all three refer to one list, as in Python.
  for (const auto& f : kAcceptedPickles) {
    if (std::string_view(f.name) != "shared") continue;
    SCOPED_TRACE(f.protocol);
    auto doc = tarn::read_pickle(as_bytes(f.bytes));
    ASSERT_TRUE(doc);
    auto items = doc->items(doc->root());
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].type(), Type::List);
    // The rendered text can't show sharing, since two equal copies would print the same. Comparing
    // the refs proves that the memo lookups lead back to one list.
    EXPECT_EQ(items[0].ref(), items[1].ref());
    EXPECT_EQ(doc->items(items[2])[0].ref(), items[0].ref());
  }
}

TEST(PickleReader, RefusesEverythingButPlainData) {
  for (const auto& f : kRejectedPickles) {
    SCOPED_TRACE(fmt::format("{} protocol {}", f.name, f.protocol));
    auto doc = tarn::read_pickle(as_bytes(f.bytes));
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), f.error) << tarn::message(doc.error());
  }
}

TEST(PickleReader, EveryPrefixOfAPickleIsTruncated) {
  for (const auto& f : kAcceptedPickles) {
    std::string_view name = f.name;
    if (name != "f8_big_fortran" && name != "nested" && name != "strings") continue;
    // A pickle ends with its STOP opcode, so each shorter cut lacks at least that byte. The loop
    // runs from empty input up to one byte short, and every cut has to report Truncated, not
    // Malformed, even when it falls inside a number, a string or an array's data.
    for (std::size_t n = 0; n < f.bytes.size(); ++n) {
      auto doc = tarn::read_pickle(as_bytes(f.bytes.substr(0, n)));
      ASSERT_FALSE(doc) << f.name << " protocol " << f.protocol << " cut at " << n;
      EXPECT_EQ(doc.error(), PickleError::Truncated)
          << f.name << " protocol " << f.protocol << " cut at " << n;
    }
  }
}

TEST(PickleReader, RejectsMalformedOpcodeSequences) {
  struct Case {
    const char* what;
    std::string_view bytes;
    PickleError error;
  };
  // Raw opcode streams, one rule broken in each. In "TUPLE2 across a mark", 1 is pushed, then a
  // mark, then 2, so only one of the two items needed lies above the mark. The sv suffix keeps
  // embedded zero bytes. Some literals are split because a hex escape takes in all hex digits that
  // follow: "\x01a" would be one character, not the byte 1 and the opcode 'a'.
  const Case cases[] = {
      {"STOP on an empty stack", "."sv, PickleError::Malformed},
      {"APPEND to a dict",
       "}K\x01"
       "a."sv,
       PickleError::Malformed},
      {"SETITEM on a list", "]K\x01K\x02s."sv, PickleError::Malformed},
      {"list as a dict key", "}]K\x01s."sv, PickleError::Malformed},
      {"tuple holding a list as a key", "}]\x85K\x01s."sv, PickleError::Malformed},
      {"GET of an unknown memo entry", "h\x05."sv, PickleError::Malformed},
      {"DICT with an odd item count",
       "(K\x01"
       "d."sv,
       PickleError::Malformed},
      {"TUPLE without a mark", "K\x01t."sv, PickleError::Malformed},
      {"TUPLE2 across a mark", "K\x01(K\x02\x86."sv, PickleError::Malformed},
      {"REDUCE of a non-callable", "K\x01)R."sv, PickleError::Unsupported},
      {"BUILD on a list", "])b."sv, PickleError::Unsupported},
      {"negative LONG4 length", "\x8b\xff\xff\xff\xff."sv, PickleError::Malformed},
      {"BINUNICODE that is not UTF-8", "X\x01\x00\x00\x00\xff."sv, PickleError::Malformed},
      {"SHORT_BINSTRING beyond ASCII", "U\x01\xe9."sv, PickleError::Malformed},
      {"protocol 6", "\x80\x06N."sv, PickleError::Unsupported},
      {"unknown opcode", "\xffN."sv, PickleError::Malformed},
      {"quoted STRING", "S'a'\n."sv, PickleError::Unsupported},
      {"FRAME longer than the data", "\x95\xff\x00\x00\x00\x00\x00\x00\x00N."sv,
       PickleError::Truncated},
      {"STACK_GLOBAL of non-strings", "K\x01K\x02\x93."sv, PickleError::Malformed},
      {"_reconstruct of a non-array type",
       "cnumpy.core.multiarray\n_reconstruct\ncnumpy\ndtype\n)C\x01"
       "b\x87R."sv,
       PickleError::Unsupported},
      {"INT that is not a number", "Ixyz\n."sv, PickleError::Malformed},
      {"unterminated line", "I12"sv, PickleError::Truncated},
  };
  for (const auto& c : cases) {
    auto doc = tarn::read_pickle(as_bytes(c.bytes));
    ASSERT_FALSE(doc) << c.what;
    // The exact code matters: Malformed stands for a stream that breaks the format's rules,
    // Unsupported for one the reader declines to carry out, and Truncated for data that ends too
    // early.
    EXPECT_EQ(doc.error(), c.error) << c.what << ": " << tarn::message(doc.error());
  }
}

TEST(PickleReader, ProtocolZeroTextForms) {
  struct Case {
    std::string_view bytes;
    const char* rendering;
  };
  const Case cases[] = {
      {"I01\n.", "True"},
      {"I-17\n.", "-17"},
      {"L-9223372036854775808L\n.", "-9223372036854775808"},
      {"F+1.5\n.", "f3ff8000000000000"},
      {"Vx\\u0041\\\\u0041\n.",
       "s7841"
       "5c5c"
       "753030343"
       "1"},  // \\u stays literal
      {"V\\U0001F600\n.", "sf09f9880"},
  };
  for (const auto& c : cases) {
    auto doc = tarn::read_pickle(as_bytes(c.bytes));
    ASSERT_TRUE(doc) << c.bytes;
    EXPECT_EQ(render(*doc, doc->root()), c.rendering) << c.bytes;
  }
}

// Each key is a BINUNICODE with a four-byte little-endian length of 4. The literals break before
// "data" because its first letters are hex digits and would join the \x00 escape.
TEST(PickleReader, LaterDictEntryWinsLookup) {
  // {"data": 1, "data": 2} spelled out; Python keeps the second value.
  auto doc =
      tarn::read_pickle(as_bytes("}X\x04\x00\x00\x00"
                                 "dataK\x01sX\x04\x00\x00\x00"
                                 "dataK\x02s."sv));
  ASSERT_TRUE(doc);
  auto v = doc->find(doc->root(), "data");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_int(), 2);
  // A missing key gives an empty result, which callers must test before using the value.
  EXPECT_FALSE(doc->find(doc->root(), "other"));
}

// The Python loader of misc data keeps the full list of names a pickle may give, marking the
// ones this reader shares; the reader must accept exactly those and refuse the rest.
TEST(PickleReader, AllowsTheGlobalsThePythonListShares) {
  std::ifstream in(std::string(TARN_SOURCE_DIR) + "/python/tarnstore/_unpickle.py");
  ASSERT_TRUE(in);
  const std::string source{std::istreambuf_iterator<char>(in), {}};
  // The Python source is read as plain text, so this depends on its layout: the table opens with
  // exactly this line and ends at the first closing parenthesis alone in column 0.
  const auto begin = source.find("\n_GLOBALS = (\n");
  ASSERT_NE(begin, std::string::npos);
  const auto end = source.find("\n)\n", begin);
  ASSERT_NE(end, std::string::npos);
  const std::string table = source.substr(begin, end - begin);
  // The \s* parts let a row span several lines. A row in another shape, such as one with a comma
  // after True or False, is passed over, so new rows must keep this form. The raw string needs the
  // "re" delimiter because the pattern itself contains a parenthesis followed by a quote.
  const std::regex row(R"re(\(\s*"([^"]+)",\s*"([^"]+)",\s*(True|False)\s*\))re");

  std::set<std::pair<std::string, std::string>> shared;
  std::size_t rows = 0;
  for (std::sregex_iterator it(table.begin(), table.end(), row), last; it != last; ++it, ++rows) {
    const std::string module = (*it)[1], name = (*it)[2];
    const bool is_shared = (*it)[3] == "True";
    if (is_shared) shared.emplace(module, name);
    // The smallest pickle naming a global: the GLOBAL opcode, the module line, the name line and
    // STOP. Nothing is called, so the result depends on the name lookup alone.
    auto doc = tarn::read_pickle(as_bytes("c" + module + "\n" + name + "\n."));
    if (is_shared) {
      EXPECT_TRUE(doc) << module << "." << name;
    } else {
      ASSERT_FALSE(doc) << module << "." << name;
      EXPECT_EQ(doc.error(), PickleError::Unsupported) << module << "." << name;
    }
  }
  // This also fails when the pattern matches no row at all, since 0 is not greater than 0.
  EXPECT_GT(rows, shared.size());  // the Python loader allows more than this reader

  // The loop above can only try names that Python lists. Comparing the sets also catches a global
  // the reader allows but Python does not mark as shared.
  std::set<std::pair<std::string, std::string>> native;
  for (const auto& g : tarn::allowed_pickle_globals()) native.emplace(g.module, g.name);
  EXPECT_EQ(native, shared);
}

// Writes channels, windows and cells as nested brackets, with each float as its eight-digit bit
// pattern so the comparison is exact. A single cell of 1.0 gives "[[[3f800000]]]", and no channels
// give "[]".
std::string render_pedestals(const tarn::Pedestals& p) {
  std::string out = "[";
  for (std::size_t c = 0; c < p.data.size(); ++c) {
    out += c ? ",[" : "[";
    for (std::size_t w = 0; w < p.data[c].size(); ++w) {
      out += w ? ",[" : "[";
      for (std::size_t s = 0; s < p.data[c][w].size(); ++s)
        out += fmt::format("{}{:08x}", s ? "," : "", std::bit_cast<std::uint32_t>(p.data[c][w][s]));
      out += "]";
    }
    out += "]";
  }
  return out + "]";
}

TEST(Pedestals, LoadsTheStoredForms) {
  for (const auto& f : kPedestalFiles) {
    SCOPED_TRACE(f.name);
    auto p = tarn::pedestals_from_gzip(as_bytes(f.bytes));
    // A fixture without values stands for a file that must be refused.
    if (!f.values) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(render_pedestals(*p), f.values);
  }
}

// Takes both vectors by value and moves them in, so callers can pass braced lists. The reset comes
// first because the channel slots are filled after it.
tarn::Event one_channel_event(std::vector<std::uint16_t> labels, std::vector<float> values) {
  tarn::Event e;
  e.reset(tarn::EventKind::Falkenv3, 1);
  e.window_labels[0] = std::move(labels);
  e.data[0] = std::move(values);
  return e;
}

tarn::Params params_with(std::uint64_t channels, std::uint64_t samples) {
  return tarn::Params("falkenv3", channels, 8, samples);
}

TEST(Pedestals, SubtractsTheCellOfEachValue) {
  tarn::Pedestals p;
  // Value i belongs to label i / 4 and cell i % 4. Values 0 to 3 carry label 3 and lose 1, giving
  // 9; values 4 to 7 carry label 0 and lose 2, giving 8. Windows 1 and 2 can be empty because no
  // label points to them.
  p.data = {{{2, 2, 2, 2}, {}, {}, {1, 1, 1, 1}}};
  auto e = one_channel_event({3, 0}, std::vector<float>(8, 10));
  ASSERT_TRUE(p.correct(e, params_with(1, 4)));
  EXPECT_EQ(e.data[0], (std::vector<float>{9, 9, 9, 9, 8, 8, 8, 8}));
}

TEST(Pedestals, ChannelsWithoutLabelsOrValuesAreLeftAlone) {
  tarn::Pedestals p;
  // Pedestals exist for channel 0 only, so success shows that channels 1 and 2 are passed over
  // before any lookup. Channel 0 becomes 5 - 1 = 4.
  p.data = {{{1}}};
  tarn::Event e;
  e.reset(tarn::EventKind::Falkenv3, 3);
  e.window_labels[0] = {0};
  e.data[0] = {5};
  e.data[1] = {7};           // values without labels: not corrected, no pedestals needed
  e.window_labels[2] = {0};  // labels without values
  ASSERT_TRUE(p.correct(e, params_with(3, 1)));
  EXPECT_EQ(e.data[0], std::vector<float>{4});
  EXPECT_EQ(e.data[1], std::vector<float>{7});
  // No channels configured: nothing to do, whatever the event holds.
  EXPECT_TRUE(tarn::Pedestals{}.correct(e, params_with(0, 1)));
}

TEST(Pedestals, ShapeMismatchesFail) {
  tarn::Pedestals p;
  // One channel with two windows of two cells. Each case steps just past one of these sizes:
  // channel 1, label 2, a third value when one label covers two, or a third cell.
  p.data = {{{1, 1}, {2, 2}}};
  struct Case {
    const char* what;
    std::uint64_t channels, samples;
    tarn::Event event;
  };
  // Channel 0 stays empty and is skipped, so the failure can only come from channel 1.
  tarn::Event second_channel;
  second_channel.reset(tarn::EventKind::Falkenv3, 2);
  second_channel.window_labels[1] = {0};
  second_channel.data[1] = {1, 1};
  // Not const, because correct() changes the event it is given.
  Case cases[] = {
      {"channel beyond the pedestals", 2, 2, second_channel},
      {"label beyond the windows", 1, 2, one_channel_event({2}, {5, 5})},
      {"more values than labels cover", 1, 2, one_channel_event({0}, {5, 5, 5})},
      {"more samples than cells", 1, 3, one_channel_event({1}, {5, 5, 5})},
      {"samples of zero", 1, 0, one_channel_event({1}, {5})},
  };
  for (auto& c : cases) {
    auto r = p.correct(c.event, params_with(c.channels, c.samples));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), tarn::CorrectionError::ShapeMismatch);
  }
  // Cells that exist are corrected before the missing one is reported.
  auto e = one_channel_event({1}, {5, 5, 5});
  EXPECT_FALSE(p.correct(e, params_with(1, 3)));
  // Label 1 takes 2 from the first two values, and the third asks for a cell that is not there. A
  // failed correction can therefore leave an event partly changed, and callers must not treat it
  // as untouched.
  EXPECT_EQ(e.data[0], (std::vector<float>{3, 3, 5}));
}

std::string gzip_bytes(std::string_view raw) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream, as the bound depends on its settings. With that
  // much room, a single deflate call with Z_FINISH can complete the whole stream.
  std::string out(deflateBound(&zs, raw.size()), '\0');
  // Without ZLIB_CONST, zlib declares next_in as non-const, though deflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Gunzip, RoundTripsLargeOutputAndRejectsCorruption) {
  std::string raw;
  // The bytes run through 0 to 250 in a pattern that repeats every 251 bytes, so a small input has
  // to inflate to 300000 bytes.
  for (int i = 0; i < 300000; ++i) raw += static_cast<char>(i * 7 % 251);
  std::string gz = gzip_bytes(raw);
  auto out = tarn::gunzip(as_bytes(gz));
  ASSERT_TRUE(out);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(out->data()), out->size()), raw);

  std::string corrupt = gz;
  corrupt[gz.size() / 2] ^= 0x55;
  EXPECT_FALSE(tarn::gunzip(as_bytes(corrupt)));
  std::string bad_crc = gz;
  // A gzip member ends with a four-byte CRC and then a four-byte length. The sixth byte from the
  // end lies in the CRC, so the compressed data stays intact and only the checksum comparison can
  // fail.
  bad_crc[gz.size() - 6] ^= 0x01;
  EXPECT_FALSE(tarn::gunzip(as_bytes(bad_crc)));
}

TEST(Gunzip, RefusesWhatInflatesBeyondTheLimit) {
  constexpr std::size_t kLimit = 1000;
  const auto zeros = [&](std::size_t n) { return gzip_bytes(std::string(n, '\0')); };
  struct Case {
    std::string gz;
    std::optional<std::size_t> size;
    const char* what;
  };
  // The limit is inclusive and applies to the total over all concatenated members: 500 + 500
  // passes, while 900 + 101 = 1001 is refused although each member fits by itself.
  const Case cases[] = {
      {zeros(kLimit), kLimit, "exactly the limit"},
      {zeros(kLimit + 1), std::nullopt, "one byte more"},
      {zeros(500) + zeros(500), kLimit, "members adding up to the limit"},
      {zeros(900) + zeros(101), std::nullopt, "members adding up to more, each below it"},
      {zeros(kLimit + 1) + zeros(10), std::nullopt, "an early member beyond it"},
  };
  for (const auto& c : cases) {
    auto out = tarn::gunzip(as_bytes(c.gz), kLimit);
    // Stopping on a mismatch ensures that both optionals hold a value when the sizes are compared
    // below.
    ASSERT_EQ(out.has_value(), c.size.has_value()) << c.what;
    if (out) {
      EXPECT_EQ(out->size(), *c.size) << c.what;
    }
  }
}

// The high-water mark of this process's resident memory in bytes (VmHWM).
std::optional<std::size_t> peak_rss() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return std::nullopt;
  char line[256];
  std::optional<std::size_t> kb;
  // The line has the form "VmHWM:", spaces, a number and "kB". strtoull skips the spaces and stops
  // at the unit, and the result is scaled by 1024 on return.
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtoull(line + 6, nullptr, 10);
  std::fclose(status);
  if (!kb) return std::nullopt;
  return *kb * 1024;
}

// Resets the high-water mark to the current resident size; false where the kernel does not
// offer that.
bool reset_peak_rss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool written = std::fputs("5", f) >= 0;
  // The text is buffered, so a refusal by the kernel may only show when fclose flushes it. fclose
  // stands first in the expression so that the file is closed even if the write failed.
  return std::fclose(f) == 0 && written;
}

// A few MB of gzip members that inflate to over a GiB, as a stored calibration: refused
// without the memory its inflated size would take.
TEST(Gunzip, ABombIsRefusedWithoutTakingItsInflatedSize) {
  std::string bomb;
  {
    // The 64 MiB input is a temporary and is freed once this statement ends, so only the
    // compressed bytes stay in memory.
    const std::string member = gzip_bytes(std::string(std::size_t{64} << 20, '\0'));
    for (int i = 0; i < 17; ++i) bomb += member;  // 1088 MiB inflated
  }
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's shadow memory grows with every byte the test touches.
  GTEST_SKIP() << "the peak resident size says nothing under the thread sanitizer";
#endif
  // The reset must come after the bomb is built. Otherwise the peak from compressing 64 MiB would
  // already be in the mark and could hide what gunzip takes.
  if (!reset_peak_rss() || !peak_rss())
    GTEST_SKIP() << "the peak resident size cannot be measured here";
  const std::size_t before = *peak_rss();
  // No limit is passed, so the default one has to stop the inflation. Both calls fall under the
  // same measurement, which makes the growth the higher peak of the two.
  EXPECT_FALSE(tarn::gunzip(as_bytes(bomb)));
  EXPECT_FALSE(tarn::pedestals_from_gzip(as_bytes(bomb)));
  // The mark does not fall without a reset, so the unsigned subtraction can't wrap. value() throws
  // if the second reading fails, which fails the test.
  const std::size_t growth = peak_rss().value() - before;
  EXPECT_LT(growth, tarn::kMaxInflatedSize * 2) << "peak grew by " << (growth >> 20) << " MiB";
}

}  // namespace
