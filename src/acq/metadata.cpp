#include "acq/metadata.h"

#include <yaml-cpp/eventhandler.h>

#include "acq/metadata_portability.h"
#include "base/utf8.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <exception>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarn {
namespace {

// Bounds that keep a hostile document (deep nesting, alias bombs, node cycles built through
// the API) from exhausting the stack or running for ever.
constexpr int kMaxDepth = 128;
constexpr std::size_t kMaxNodes = 100'000;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr std::array<std::string_view, 4> kNamedFields = {"model", "channels", "windows",
                                                          "samples"};

using ScalarType = CoreScalar;

bool is_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9' && c - '0' < base) ||
              (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  return true;
}

bool is_core_int(std::string_view s) {
  if (s.starts_with("0o")) return is_digits(s.substr(2), 8);
  if (s.starts_with("0x")) return is_digits(s.substr(2), 16);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return is_digits(s, 10);
}

bool is_core_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

ScalarType resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ScalarType::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
    return ScalarType::Bool;
  if (is_core_int(s)) return ScalarType::Int;
  if (is_core_float(s)) return ScalarType::Float;
  return ScalarType::String;
}

bool is_string_tag(const std::string& tag) { return tag == "!" || tag == kStrTag; }

// Whether a plain rendering of this string could be read back as something else, by a YAML
// 1.2 reader or by a YAML 1.1 one such as PyYAML (yes/no/on/off, sexagesimal numbers, ...).
bool needs_quotes(std::string_view s) {
  if (resolve_plain(s) != ScalarType::String) return true;
  static constexpr std::array<std::string_view, 12> kWords = {
      "y", "n", "yes", "no", "on", "off", "true", "false", "null", "~", "=", "<<"};
  std::string lower;
  for (char c : s) lower.push_back((c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c);
  for (auto w : kWords)
    if (lower == w) return true;
  char c = s.front();
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters that some reader takes for a line break or a byte order mark (U+0085, U+2028,
// U+2029, U+FEFF); they are only ever written as escapes.
bool has_break_like(std::string_view s) {
  return s.find("\xc2\x85") != std::string_view::npos ||
         s.find("\xe2\x80\xa8") != std::string_view::npos ||
         s.find("\xe2\x80\xa9") != std::string_view::npos ||
         s.find("\xef\xbb\xbf") != std::string_view::npos;
}

// Whether the text, written without quotes as a block mapping key or value, reads back as the
// same text in any YAML reader. Deliberately narrower than what YAML allows: everything else
// is double-quoted, which keeps a string a string.
bool plain_safe(std::string_view s) {
  if (s.empty() || has_break_like(s)) return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  const char first = s.front();
  const bool first_ok = is_alnum(first) || static_cast<unsigned char>(first) >= 0x80 ||
                        first == '_' || first == '.' || first == '/' || first == '+' ||
                        first == '(' || first == '$' || first == '^' || first == '=' ||
                        first == '<' || first == '\\' ||
                        (first == '-' && s.size() > 1 && s[1] != ' ');
  if (!first_ok) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  static constexpr std::string_view kInner = "_./+-:,()=$^~<>'\"!@%&*?|;\\# ";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_alnum(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    if (kInner.find(c) == std::string_view::npos) return false;
    if (c == ':' && s[i + 1] == ' ') return false;  // s.back() is not ':'
    if (c == '#' && s[i - 1] == ' ') return false;  // the first character is never '#'
  }
  return true;
}

// Tag text as the tag forms of the emitter accept it (URI characters, percent escapes).
bool tag_chars(std::string_view s, bool uri) {
  static constexpr std::string_view kTag = "-#;/?:@&=+$_.~*'()";
  static constexpr std::string_view kUriOnly = ",![]";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_alnum(c) || kTag.find(c) != std::string_view::npos) continue;
    if (uri && kUriOnly.find(c) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < s.size() && is_digits(s.substr(i + 1, 2), 16)) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool is_nonspecific(const std::string& tag) { return tag.empty() || tag == "?" || tag == "!"; }

// Whether a node's tag can be written so that it reads back as the same tag.
bool writable_tag(const std::string& tag) {
  return is_nonspecific(tag) || (!tag.empty() && tag_chars(tag, true));
}

std::optional<std::uint64_t> parse_uint(std::string_view s) {
  int base = 10;
  if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
  } else if (!s.empty() && s[0] == '-') {
    // "-0" is still zero; any other negative number is not unsigned.
    s.remove_prefix(1);
    if (!is_digits(s, 10)) return std::nullopt;
    for (char c : s)
      if (c != '0') return std::nullopt;
    return 0;
  }
  if (!is_digits(s, base)) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// yaml-cpp decodes the escapes "\N" and "\_" of double-quoted text to the single bytes 0x85
// and 0xA0 instead of the UTF-8 forms of U+0085 and U+00A0. The text it reads is valid UTF-8,
// so such a byte is always a stray continuation byte; this puts the character back.
std::string restore_escaped_characters(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = utf8_sequence_at(s, i)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x85 || c == 0xA0) out.push_back('\xc2');
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// Whether a node is null to every reader: a null node, or text without a specific tag that
// reads as null (possible under the verbatim tag `!<?>`), which is written as `~`.
bool writes_as_null(const YAML::Node& n) {
  if (n.IsNull()) return true;
  return n.IsScalar() && (n.Tag().empty() || n.Tag() == "?") &&
         resolve_plain(n.Scalar()) == ScalarType::Null;
}

// Walks every node once per path, rejecting duplicate scalar keys and runaway documents, and
// scalars that are not UTF-8 text (after putting back what yaml-cpp decodes as single bytes).
struct Checker {
  std::size_t nodes = 0;
  std::string error;

  bool walk(const YAML::Node& node, int depth) {
    if (!node.IsDefined()) return fail("undefined node");
    if (++nodes > kMaxNodes) return fail("document too large");
    if (depth > kMaxDepth) return fail("document nested too deeply");
    if (node.IsScalar() && !is_valid_utf8(node.Scalar())) {
      std::string text = restore_escaped_characters(node.Scalar());
      if (!is_valid_utf8(text)) return fail("a scalar is not UTF-8 text");
      YAML::Node handle = node;  // shares the node: the document itself is mended
      handle = text;
    }
    // Only a tag made of URI characters can be written back (a %TAG prefix may hold others).
    if (!writable_tag(node.Tag()))
      return fail(fmt::format("tag `{}` cannot be written", node.Tag()));
    if (node.IsSequence()) {
      for (const auto& item : node)
        if (!walk(item, depth + 1)) return false;
    } else if (node.IsMap()) {
      // Keys are told apart by their text alone, whatever their tag or quoting (so `!a` and
      // `!b` without text clash); a second null key is a duplicate too.
      std::set<std::string> seen;
      bool null_key = false;
      for (const auto& kv : node) {
        if (kv.first.IsScalar() && !seen.insert(kv.first.Scalar()).second)
          return fail(fmt::format("duplicate key `{}`", kv.first.Scalar()));
        if (writes_as_null(kv.first) && std::exchange(null_key, true))
          return fail("duplicate null key");
        if (!walk(kv.first, depth + 1) || !walk(kv.second, depth + 1)) return false;
      }
    }
    return true;
  }
  bool fail(std::string e) {
    error = std::move(e);
    return false;
  }
};

YAML::Node clone_or_empty_map(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return YAML::Node(YAML::NodeType::Map);
  return YAML::Clone(node);
}

// Writes nodes in one canonical form: whatever `from_yaml` accepts is written so that it
// reads back to the same metadata and writes back to the same text.
class Writer {
 public:
  std::size_t nodes = 0;
  std::string error;
  YAML::Emitter out;

  // A string: plain when that reads back as the same string everywhere, else double-quoted.
  bool scalar_string(const std::string& s) {
    if (!needs_quotes(s) && plain_safe(s)) return text(s, false);
    return text(s, true);
  }

  bool text(const std::string& s, bool quoted) {
    if (quoted) {
      out << YAML::DoubleQuoted;
      if (has_break_like(s)) out << YAML::EscapeNonAscii;
    }
    out << s;
    return out.good();
  }

  bool tag(const std::string& t) {
    if (is_nonspecific(t)) return true;
    if (!tag_chars(t, true)) return fail(fmt::format("tag `{}` cannot be written", t));
    const std::string_view rest = std::string_view(t).substr(1);
    if (t.size() > kCoreTagPrefix.size() && t.starts_with(kCoreTagPrefix) &&
        tag_chars(std::string_view(t).substr(kCoreTagPrefix.size()), false)) {
      out << YAML::SecondaryTag(t.substr(kCoreTagPrefix.size()));
    } else if (t[0] == '!' && !rest.empty() && tag_chars(rest, false)) {
      out << YAML::LocalTag(std::string(rest));
    } else {
      out << YAML::VerbatimTag(t);
    }
    return out.good();
  }

  bool scalar(const YAML::Node& n) {
    const std::string& t = n.Tag();
    const std::string& s = n.Scalar();
    // Quoted text, "!" and "!!str" are strings.
    if (t == "!" || t == kStrTag) return scalar_string(s);
    if (t.empty() || t == "?") {
      // Plain text keeps its plain form, which other readers resolve as they did before;
      // text that can only be a string is quoted when it has no safe plain form.
      switch (resolve_plain(s)) {
        case ScalarType::Null: out << YAML::Null; return out.good();
        case ScalarType::String: return text(s, !plain_safe(s));
        default: return text(s, false);
      }
    }
    // Under any other tag the tag decides the type; quoting only keeps the text intact.
    return text(s, resolve_plain(s) == ScalarType::Null || !plain_safe(s));
  }

  bool node(const YAML::Node& n, int depth, bool key = false) {
    if (!n.IsDefined()) return fail("undefined node");
    if (++nodes > kMaxNodes) return fail("document too large");
    if (depth > kMaxDepth) return fail("document nested too deeply");
    // A collection as a key needs the explicit form, or a tag on it would not read back; so
    // does a key that could be longer than the 1024 characters YAML allows a simple key
    // (escapes make a byte at most four characters).
    if (key && (n.IsSequence() || n.IsMap() || n.Tag().size() + 4 * n.Scalar().size() > 1000))
      out << YAML::LongKey;
    if (!tag(n.Tag())) return fail(out.GetLastError());
    switch (n.Type()) {
      case YAML::NodeType::Null: out << YAML::Null; break;
      case YAML::NodeType::Scalar: scalar(n); break;
      case YAML::NodeType::Sequence:
        out << YAML::BeginSeq;
        for (const auto& item : n)
          if (!node(item, depth + 1)) return false;
        out << YAML::EndSeq;
        break;
      case YAML::NodeType::Map:
        out << YAML::BeginMap;
        for (const auto& kv : n) {
          out << YAML::Key;
          if (!node(kv.first, depth + 1, true)) return false;
          out << YAML::Value;
          if (!node(kv.second, depth + 1)) return false;
        }
        out << YAML::EndMap;
        break;
      case YAML::NodeType::Undefined: return fail("undefined node");
    }
    if (!out.good()) return fail(out.GetLastError());
    return true;
  }

  bool fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
};

// Parser events that are only counted as documents, never built into nodes.
class DiscardEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

tl::unexpected<MetadataError> yaml_error(std::string detail) {
  return tl::unexpected(MetadataError(MetadataError::Kind::Yaml, std::move(detail)));
}

}  // namespace

std::optional<std::uint64_t> yaml_uint(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar() || is_string_tag(node.Tag())) return std::nullopt;
  const std::string& s = node.Scalar();
  if (!is_core_int(s)) return std::nullopt;
  return parse_uint(s);
}

std::optional<std::string> yaml_string(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar()) return std::nullopt;
  if (is_string_tag(node.Tag())) return node.Scalar();
  if (resolve_plain(node.Scalar()) == ScalarType::String) return node.Scalar();
  return std::nullopt;
}

Params::Params(std::string model_, std::uint64_t channels_, std::uint64_t windows_,
               std::uint64_t samples_, YAML::Node extra_)
    : model(std::move(model_)),
      channels(channels_),
      windows(windows_),
      samples(samples_),
      extra(std::move(extra_)) {}

Params::Params(const Params& o)
    : model(o.model),
      channels(o.channels),
      windows(o.windows),
      samples(o.samples),
      extra(YAML::Clone(o.extra)) {}

Params& Params::operator=(const Params& o) {
  if (this != &o) *this = Params(o);
  return *this;
}

std::optional<std::uint64_t> Params::extra_uint(std::string_view key) const {
  if (!extra.IsMap()) return std::nullopt;
  for (const auto& kv : extra)
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return yaml_uint(kv.second);
  return std::nullopt;
}

std::optional<std::string> Params::extra_string(std::string_view key) const {
  if (!extra.IsMap()) return std::nullopt;
  for (const auto& kv : extra)
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return yaml_string(kv.second);
  return std::nullopt;
}

Metadata::Metadata(Params p, YAML::Node r) : params(std::move(p)), registers(std::move(r)) {}

Metadata::Metadata(const Metadata& o) : params(o.params), registers(YAML::Clone(o.registers)) {}

Metadata& Metadata::operator=(const Metadata& o) {
  if (this != &o) *this = Metadata(o);
  return *this;
}

CoreScalar core_scalar_type(std::string_view plain) { return resolve_plain(plain); }

namespace {

tl::expected<Metadata, MetadataError> read_metadata(std::string_view text, bool portable) {
  // YAML is printable Unicode text; anything else would not survive being written back
  // (and other YAML readers refuse it).
  if (!is_yaml_printable(text)) return yaml_error("not printable UTF-8 text");
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
    // A second document makes the text unreadable as metadata. Only two documents are
    // asked for: yaml-cpp's own multi-document loop never ends on some malformed input.
    std::istringstream input{std::string(text)};
    YAML::Parser parser(input);
    DiscardEvents discard;
    if (parser.HandleNextDocument(discard) && parser.HandleNextDocument(discard))
      return yaml_error("more than one document");
  } catch (const std::exception& e) {
    return yaml_error(e.what());
  }

  try {
    Checker check;
    if (!check.walk(root, 0)) return yaml_error(check.error);
    if (portable)
      if (auto problem = portability_problem(root, text)) return yaml_error(std::move(*problem));
    if (!root.IsMap()) return yaml_error("invalid type: expected a mapping");

    YAML::Node params_node, registers_node;
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      if (kv.first.Scalar() == "params") params_node = kv.second;
      if (kv.first.Scalar() == "registers") registers_node = kv.second;
    }
    if (!params_node.IsDefined()) return yaml_error("missing field `params`");
    if (!registers_node.IsDefined()) return yaml_error("missing field `registers`");
    if (!params_node.IsMap()) return yaml_error("params: invalid type: expected a mapping");
    if (!registers_node.IsMap()) return yaml_error("registers: invalid type: expected a mapping");

    Metadata md;
    md.params.extra = YAML::Node(YAML::NodeType::Map);
    std::array<bool, 4> found{};
    for (const auto& kv : params_node) {
      std::size_t field = kNamedFields.size();
      if (kv.first.IsScalar())
        for (std::size_t i = 0; i < kNamedFields.size(); ++i)
          if (kv.first.Scalar() == kNamedFields[i]) field = i;
      if (field == kNamedFields.size()) {
        md.params.extra.force_insert(YAML::Clone(kv.first), YAML::Clone(kv.second));
        continue;
      }
      found[field] = true;
      if (field == 0) {
        auto s = yaml_string(kv.second);
        if (!s) return yaml_error("params.model: invalid type: expected a string");
        md.params.model = std::move(*s);
        continue;
      }
      auto v = yaml_uint(kv.second);
      if (!v)
        return yaml_error(fmt::format(
            "params.{}: invalid type: expected an unsigned 64-bit integer", kNamedFields[field]));
      (field == 1 ? md.params.channels : field == 2 ? md.params.windows : md.params.samples) = *v;
    }
    for (std::size_t i = 0; i < kNamedFields.size(); ++i)
      if (!found[i]) return yaml_error(fmt::format("params: missing field `{}`", kNamedFields[i]));
    md.registers = YAML::Clone(registers_node);
    return md;
  } catch (const std::exception& e) {
    return yaml_error(e.what());
  }
}

}  // namespace

tl::expected<Metadata, MetadataError> Metadata::from_yaml(std::string_view text) {
  return read_metadata(text, false);
}

tl::expected<Metadata, MetadataError> Metadata::from_portable_yaml(std::string_view text) {
  return read_metadata(text, true);
}

tl::expected<std::string, MetadataError> Metadata::to_yaml() const {
  try {
    YAML::Node extra = clone_or_empty_map(params.extra);
    YAML::Node regs = clone_or_empty_map(registers);
    if (!extra.IsMap()) return yaml_error("params: extra keys must form a mapping");
    if (!regs.IsMap()) return yaml_error("registers: expected a mapping");
    for (const auto& kv : extra)
      if (kv.first.IsScalar())
        for (auto name : kNamedFields)
          if (kv.first.Scalar() == name)
            return yaml_error(fmt::format("params: duplicate key `{}`", name));
    Checker check;
    if (!check.walk(extra, 1) || !check.walk(regs, 1)) return yaml_error(check.error);

    Writer w;
    w.out << YAML::BeginMap << YAML::Key << "params" << YAML::Value << YAML::BeginMap;
    w.out << YAML::Key << "model" << YAML::Value;
    w.scalar_string(params.model);
    w.out << YAML::Key << "channels" << YAML::Value << params.channels;
    w.out << YAML::Key << "windows" << YAML::Value << params.windows;
    w.out << YAML::Key << "samples" << YAML::Value << params.samples;
    for (const auto& kv : extra) {
      w.out << YAML::Key;
      if (!w.node(kv.first, 2, true)) return yaml_error(w.error);
      w.out << YAML::Value;
      if (!w.node(kv.second, 2)) return yaml_error(w.error);
    }
    w.out << YAML::EndMap << YAML::Key << "registers" << YAML::Value;
    if (!w.node(regs, 1)) return yaml_error(w.error);
    w.out << YAML::EndMap;
    if (!w.out.good()) return yaml_error(w.out.GetLastError());
    std::string text(w.out.c_str(), w.out.size());
    text.push_back('\n');
    // Some exotic documents (tags or empty scalars as keys) have no plain rendering that
    // reads back. Never write a metadata file that cannot be read again.
    if (!Metadata::from_yaml(text)) return yaml_error("metadata cannot be written readably");
    return text;
  } catch (const std::exception& e) {
    return yaml_error(e.what());
  }
}

}  // namespace tarn
