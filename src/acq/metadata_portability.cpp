/*
 * Walks a parsed YAML tree depth first and stops at the first node that a YAML 1.1 reader and a
 * YAML 1.2 reader would take differently. A scalar's text is resolved twice, by `core_scalar_type`
 * for 1.2 and by `resolve11` for 1.1, and its tag decides how the two answers are weighed. A
 * mapping key that passes is turned by `python_key` into a string, and a set of these strings per
 * mapping reveals duplicates. Failure travels up the recursion as false or an empty optional,
 * while the message waits in `Walker::problem` until `portability_problem` hands it out.
 */
#include "acq/metadata_portability.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "acq/yaml_core.h"
#include "base/utf8.h"

namespace tarn {
namespace {

// Tags are compared in full form: `!!int` arrives from the parser as this prefix followed by
// `int`.
constexpr std::string_view kPrefix = "tag:yaml.org,2002:";

// How a YAML 1.1 reader with PyYAML's implicit resolvers types a plain scalar.
enum class Yaml11 { Null, Bool, Int, Float, Timestamp, Merge, Value, String };

std::string_view name_of(Yaml11 t) {
  switch (t) {
    case Yaml11::Null: return "null";
    case Yaml11::Bool: return "a bool";
    case Yaml11::Int: return "an integer";
    case Yaml11::Float: return "a float";
    case Yaml11::Timestamp: return "a date";
    case Yaml11::Merge: return "a merge key";
    case Yaml11::Value: return "a value key";
    case Yaml11::String: return "a string";
  }
  return "?";
}

std::string_view name_of(CoreScalar t) {
  switch (t) {
    case CoreScalar::Null: return "null";
    case CoreScalar::Bool: return "a bool";
    case CoreScalar::Int: return "an integer";
    case CoreScalar::Float: return "a float";
    case CoreScalar::String: return "a string";
  }
  return "?";
}

// Timestamp, Merge and Value have no 1.2 counterpart, so they equal nothing here: a plain date is
// a String in 1.2 and a Timestamp in 1.1, which counts as a disagreement.
bool same(CoreScalar a, Yaml11 b) {
  switch (a) {
    case CoreScalar::Null: return b == Yaml11::Null;
    case CoreScalar::Bool: return b == Yaml11::Bool;
    case CoreScalar::Int: return b == Yaml11::Int;
    case CoreScalar::Float: return b == Yaml11::Float;
    case CoreScalar::String: return b == Yaml11::String;
  }
  return false;
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A cursor over one scalar for the 1.1 patterns, each a transcription of PyYAML's regular
// expressions.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  // The patterns must cover the whole scalar, so a match counts only once this holds.
  bool end() const { return i == s.size(); }
  // A failed `eat` leaves the position alone, so callers can try alternatives one after another.
  bool eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool eat_any(std::string_view set) {
    if (i < s.size() && set.find(s[i]) != std::string_view::npos) return ++i, true;
    return false;
  }
  template <class Pred>
  std::size_t eat_while(Pred p) {
    const std::size_t from = i;
    while (i < s.size() && p(s[i])) ++i;
    return i - from;
  }
  // Reads at most `most` digits and leaves the rest: `digits(2)` on `123` returns 2, and the `3`
  // then fails whatever the pattern expects next.
  std::size_t digits(std::size_t most = std::string_view::npos) {
    const std::size_t from = i;
    while (i < s.size() && i - from < most && digit(s[i])) ++i;
    return i - from;
  }
};

bool digit_or_underscore(char c) { return digit(c) || c == '_'; }

// (:[0-5]?[0-9])+
bool sexagesimal_tail(Cursor& c) {
  std::size_t groups = 0;
  while (c.eat(':')) {
    const std::size_t n = c.digits(2);
    if (n == 0) return false;
    // With two digits the first may be at most 5: `:59` passes and `:60` does not, while a single
    // digit may be anything up to 9.
    if (n == 2 && c.s[c.i - 2] > '5') return false;
    ++groups;
  }
  return groups > 0;
}

bool int11(std::string_view s) {
  Cursor c{s};
  c.eat_any("+-");
  const std::size_t start = c.i;
  if (c.eat('0')) {
    if (c.end()) return true;
    if (c.eat('b'))
      return c.eat_while([](char x) { return x == '0' || x == '1' || x == '_'; }) > 0 && c.end();
    if (c.eat('x'))
      return c.eat_while([](char x) { return hex_digit(x) || x == '_'; }) > 0 && c.end();
    // What follows a leading zero must be octal here, so `010` is an integer but `08` is not.
    return c.eat_while([](char x) { return (x >= '0' && x <= '7') || x == '_'; }) > 0 && c.end();
  }
  c.i = start;
  if (c.end() || c.s[c.i] < '1' || c.s[c.i] > '9') return false;
  c.eat_while(digit_or_underscore);
  if (c.end()) return true;
  // For `1:30` the run above takes `1` and the tail takes `:30`, which makes it a base 60 integer.
  return sexagesimal_tail(c) && c.end();
}

bool float11(std::string_view s) {
  // True when there is no exponent or a complete one. The sign is compulsory in 1.1, so `1.5e+3`
  // matches while `1.5e3` fails and leaves the cursor back at the `e`.
  auto exponent = [](Cursor& c) {
    const std::size_t at = c.i;
    if (!c.eat_any("eE")) return true;
    if (c.eat_any("+-") && c.digits() > 0) return true;
    c.i = at;
    return false;
  };
  {  // [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?
    Cursor c{s};
    c.eat_any("+-");
    // Takes exactly one digit first, because the looser run after it would also accept a leading
    // underscore.
    if (c.digits(1) == 1) {
      c.eat_while(digit_or_underscore);
      if (c.eat('.')) {
        c.eat_while(digit_or_underscore);
        if (exponent(c) && c.end()) return true;
      }
    }
  }
  {  // \.[0-9][0-9_]*([eE][-+][0-9]+)?
    // No sign is eaten in this form, which is why `-.5` is not a 1.1 float although `.5` is.
    Cursor c{s};
    if (c.eat('.') && c.digits(1) == 1) {
      c.eat_while(digit_or_underscore);
      if (exponent(c) && c.end()) return true;
    }
  }
  {  // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
    Cursor c{s};
    c.eat_any("+-");
    if (c.digits(1) == 1) {
      c.eat_while(digit_or_underscore);
      if (sexagesimal_tail(c) && c.eat('.')) {
        c.eat_while(digit_or_underscore);
        if (c.end()) return true;
      }
    }
  }
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  // Compared against `s` rather than `rest`: infinity may carry a sign, NaN may not.
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

// Tests the shape alone, not the calendar: `2024-99-99` still counts as a date.
bool timestamp11(std::string_view s) {
  Cursor c{s};
  if (c.digits(4) != 4 || !c.eat('-')) return false;
  const std::size_t month = c.digits(2);
  if (month == 0 || !c.eat('-')) return false;
  const std::size_t day = c.digits(2);
  if (day == 0) return false;
  // A bare date needs two-digit month and day, so `2024-1-5` is no timestamp, but `2024-1-5
  // 1:02:03` is, since the form with a time allows single digits.
  if (c.end()) return month == 2 && day == 2;
  if (!c.eat_any("Tt") && c.eat_while([](char x) { return x == ' ' || x == '\t'; }) == 0)
    return false;
  if (c.digits(2) == 0 || !c.eat(':') || c.digits(2) != 2 || !c.eat(':') || c.digits(2) != 2)
    return false;
  if (c.eat('.')) c.digits();
  if (c.end()) return true;
  c.eat_while([](char x) { return x == ' ' || x == '\t'; });
  // The zone is optional, but blanks after the time must lead to one: either `Z` or an offset such
  // as `+5` or `+05:30`.
  if (c.eat('Z')) return c.end();
  if (!c.eat_any("+-") || c.digits(2) == 0) return false;
  if (c.eat(':') && c.digits(2) != 2) return false;
  return c.end();
}

Yaml11 resolve11(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Yaml11::Null;
  // Just these spellings count; mixed case such as `yEs`, or a bare `y`, falls through to String.
  static constexpr std::string_view kBools[] = {"yes",  "Yes",  "YES",  "no",    "No",    "NO",
                                                "true", "True", "TRUE", "false", "False", "FALSE",
                                                "on",   "On",   "ON",   "off",   "Off",   "OFF"};
  for (auto b : kBools)
    if (s == b) return Yaml11::Bool;
  if (int11(s)) return Yaml11::Int;
  if (float11(s)) return Yaml11::Float;
  if (timestamp11(s)) return Yaml11::Timestamp;
  if (s == "<<") return Yaml11::Merge;
  if (s == "=") return Yaml11::Value;
  return Yaml11::String;
}

// Leading zeros mean octal to one reader and decimal to the other, even where the value
// happens to agree.
std::optional<std::string> int_problem(std::string_view s) {
  // Hexadecimal also begins with a zero but is base 16 to both readers, so it must leave before
  // the leading zero test.
  if (s.starts_with("0x")) return std::nullopt;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // The length test lets `0` and `-0` through; `-012` loses its sign, leaves `012` and is refused.
  if (digits.size() > 1 && digits[0] == '0')
    return std::string("an integer with a leading zero (octal in YAML 1.1, decimal in YAML 1.2)");
  return std::nullopt;
}

// Hexadecimal digits as decimal text, however many.
std::string hex_to_decimal(std::string_view hex) {
  std::vector<std::uint32_t> limbs;  // base 10^9, least significant first
  for (char c : hex) {
    // Setting bit 0x20 lowercases a letter, so `F` and `f` both give 15.
    std::uint64_t carry = static_cast<std::uint64_t>(digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    for (auto& limb : limbs) {
      const std::uint64_t v = std::uint64_t{limb} * 16 + carry;
      limb = static_cast<std::uint32_t>(v % 1'000'000'000);
      carry = v / 1'000'000'000;
    }
    // Only a nonzero carry adds a limb, so leading zeros leave the vector empty and the top limb
    // is never zero.
    if (carry) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  if (limbs.empty()) return "0";
  std::string out = std::to_string(limbs.back());
  // Lower limbs need their zeros: `3B9ACA00` ends as limbs 0 and 1, printed as `1` followed by
  // nine zeros.
  for (std::size_t i = limbs.size() - 1; i-- > 0;) out += fmt::format("{:09}", limbs[i]);
  return out;
}

// The normalized decimal text of an integer both readers agree on.
std::string normalized_int(std::string_view s) {
  if (s.starts_with("0x")) return hex_to_decimal(s.substr(2));
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return "0";
  return negative ? fmt::format("-{}", s) : std::string(s);
}

// The key under which a Python dict files this scalar (1, 1.0 and True are one key), or
// none when no two such scalars can clash (NaN).
std::optional<std::string> python_key(CoreScalar type, std::string_view s) {
  switch (type) {
    case CoreScalar::Null: return std::string("null");
    case CoreScalar::Bool: return std::string(s[0] == 't' || s[0] == 'T' ? "n:1" : "n:0");
    case CoreScalar::Int: return "n:" + normalized_int(s);
    case CoreScalar::Float: {
      std::string_view body = s;
      const bool negative = !body.empty() && body[0] == '-';
      if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
      if (body.size() == 4 && body[0] == '.' && (body[1] == 'n' || body[1] == 'N'))
        return std::nullopt;
      if (body.size() == 4 && body[0] == '.') return std::string(negative ? "f:-inf" : "f:inf");
      const double v = std::strtod(std::string(s).c_str(), nullptr);
      // Whole floats join the integers' keys, so `1.0` becomes `n:1`. Below 9e15 a double holds
      // whole numbers exactly and the cast fits in 64 bits.
      if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15)
        return fmt::format("n:{}", static_cast<std::int64_t>(v));
      return fmt::format("f:{}", v);
    }
    case CoreScalar::String: return "s:" + std::string(s);
  }
  return std::nullopt;
}

// The type both readers settle on, with a view into the node's own scalar string; the node must
// outlive it.
struct Typed {
  CoreScalar type;
  std::string_view text;
};

struct Walker {
  // Must be the text the tree was parsed from, because node marks are used as offsets into it.
  std::string_view source;
  std::string problem;

  // Returns false so that callers can fail and return in one statement. The root has an empty
  // path, and its message goes out without a prefix.
  bool fail(const std::string& path, std::string why) {
    problem = path.empty() ? std::move(why) : fmt::format("{}: {}", path, why);
    return false;
  }

  // Whether a scalar tagged `!` was written with the tag rather than in quotes: the node's
  // mark is its first token, an anchor, the tag or the opening quote.
  bool explicit_nonspecific(const YAML::Node& n) const {
    const auto pos = n.Mark().pos;
    // Without a usable position the scalar is taken as quoted.
    if (pos < 0 || static_cast<std::size_t>(pos) >= source.size()) return false;
    std::size_t i = static_cast<std::size_t>(pos);
    // In `&a ! 12` the mark points at the anchor, so its name and the blanks after it are skipped
    // to reach the `!`.
    if (source[i] == '&') {
      while (i < source.size() && source[i] != ' ' && source[i] != '\t' && source[i] != '\n') ++i;
      while (i < source.size() && (source[i] == ' ' || source[i] == '\t' || source[i] == '\n')) ++i;
    }
    return i < source.size() && source[i] == '!';
  }

  std::optional<Typed> scalar(const YAML::Node& n, const std::string& path) {
    const std::string& tag = n.Tag();
    const std::string& s = n.Scalar();
    // Comes before the tag is looked at, because quoted text can hold such characters through
    // escapes.
    if (!is_yaml_printable(s)) {
      fail(path,
           "the text holds a character that YAML cannot carry (such as U+FFFE or a "
           "control character other than tab and line breaks)");
      return std::nullopt;
    }
    const CoreScalar core = core_scalar_type(s);
    const Yaml11 old = resolve11(s);
    // The parser reports the tag `!` for quoted scalars too, so the source has to tell them apart:
    // `"12"` goes on to be a string, `! 12` is refused here.
    if (tag == "!" && explicit_nonspecific(n)) {
      // A string to the 1.2 reader, resolved as plain text by the 1.1 one.
      if (old != Yaml11::String) {
        fail(path, fmt::format("{:?} under the tag `!` reads as a string in YAML 1.2 and as {} "
                               "in YAML 1.1; quote it instead",
                               s, name_of(old)));
        return std::nullopt;
      }
      return Typed{CoreScalar::String, s};
    }
    if (tag.empty() || tag == "?") {
      if (!same(core, old)) {
        fail(path, fmt::format("{:?} reads as {} in YAML 1.2 and as {} in YAML 1.1; quote it "
                               "to keep it a string",
                               s, name_of(core), name_of(old)));
        return std::nullopt;
      }
      // Agreeing on the type is not enough for integers: `010` is one to both readers, but 8 to
      // one and 10 to the other.
      if (core == CoreScalar::Int)
        if (auto why = int_problem(s)) {
          fail(path, fmt::format("{:?} is {}", s, *why));
          return std::nullopt;
        }
      return Typed{core, s};
    }
    // Quoted or tagged `!!str`, the text is a string whatever it looks like, so the two
    // resolutions are not compared.
    if (tag == "!" || tag == std::string(kPrefix) + "str") return Typed{CoreScalar::String, s};
    // A tag outside the standard prefix leaves the name empty, matches no branch below and ends at
    // the final refusal.
    const std::string_view name = std::string_view(tag).starts_with(kPrefix)
                                      ? std::string_view(tag).substr(kPrefix.size())
                                      : std::string_view();
    auto mismatch = [&](std::string_view wanted) {
      fail(path, fmt::format("`!!{}` needs {} text both YAML 1.1 and 1.2 read alike, not {:?}",
                             name, wanted, s));
      return std::nullopt;
    };
    if (name == "int") {
      if (core != CoreScalar::Int || old != Yaml11::Int || int_problem(s))
        return mismatch("integer");
      return Typed{CoreScalar::Int, s};
    }
    if (name == "float") {
      // `!!float 1` is accepted as a float, but not hex or a leading zero. The 1.1 resolution is
      // not consulted, so `!!float 1e5` passes where a plain `1e5` is refused.
      const bool decimal = core == CoreScalar::Int && !s.starts_with("0x") && !int_problem(s);
      if (core != CoreScalar::Float && !decimal) return mismatch("float");
      return Typed{CoreScalar::Float, s};
    }
    if (name == "bool") {
      // The 1.2 spellings are all in `kBools`, so testing `core` suffices; `!!bool yes` is
      // refused.
      if (core != CoreScalar::Bool) return mismatch("`true` or `false`");
      return Typed{CoreScalar::Bool, s};
    }
    if (name == "null") {
      if (core != CoreScalar::Null) return mismatch("empty or `null`");
      return Typed{CoreScalar::Null, s};
    }
    fail(path, fmt::format("the tag `{}` is not one that both readers of metadata know "
                           "(!!str, !!int, !!float, !!bool, !!null)",
                           tag));
    return std::nullopt;
  }

  // `kind` is `map` or `seq`; it completes the expected tag and selects the noun in the message.
  bool collection_tag(const YAML::Node& n, std::string_view kind, const std::string& path) {
    const std::string& tag = n.Tag();
    if (tag.empty() || tag == "?" || tag == "!" || tag == std::string(kPrefix) + std::string(kind))
      return true;
    return fail(path, fmt::format("the tag `{}` cannot stand on a {}", tag,
                                  kind == "map" ? "mapping" : "sequence"));
  }

  bool node(const YAML::Node& n, const std::string& path) {
    switch (n.Type()) {
      case YAML::NodeType::Null: {
        const std::string& tag = n.Tag();
        // An empty node tagged `!!str` fails here, as that tag would ask for a string where the
        // tree holds a null.
        if (tag.empty() || tag == "?" || tag == "!" || tag == std::string(kPrefix) + "null")
          return true;
        return fail(path, fmt::format("an empty value cannot carry the tag `{}`", tag));
      }
      case YAML::NodeType::Scalar: return scalar(n, path).has_value();
      case YAML::NodeType::Sequence: {
        if (!collection_tag(n, "seq", path)) return false;
        std::size_t i = 0;
        for (const auto& item : n)
          if (!node(item, fmt::format("{}[{}]", path, i++))) return false;
        return true;
      }
      case YAML::NodeType::Map: {
        if (!collection_tag(n, "map", path)) return false;
        // One set per mapping, so the same key may appear again in a nested or sibling mapping.
        std::set<std::string> keys;
        for (const auto& kv : n) {
          const YAML::Node& key = kv.first;
          if (key.IsSequence() || key.IsMap())
            return fail(path, "a mapping key is a collection, which Python cannot use as a key");
          // These defaults serve an empty key, which is filed like a written `null` and therefore
          // clashes with it.
          std::optional<std::string> filed = std::string("null");
          std::string label = "~";
          if (key.IsScalar()) {
            // A bad key is reported under the mapping's own path, and before its value is visited.
            auto typed = scalar(key, path);
            if (!typed) return false;
            filed = python_key(typed->type, typed->text);
            label = key.Scalar();
          } else if (!node(key, path)) {
            return false;
          }
          // A key without a filed form (NaN) skips the duplicate test.
          if (filed && !keys.insert(*filed).second)
            return fail(path,
                        fmt::format("the key {:?} equals an earlier key as a Python value", label));
          // Paths grow like `run.gain[0]`, with no leading dot at the top level.
          const std::string child = path.empty() ? label : fmt::format("{}.{}", path, label);
          if (!node(kv.second, child)) return false;
        }
        return true;
      }
      case YAML::NodeType::Undefined: return fail(path, "undefined node");
    }
    return true;
  }
};

}  // namespace

std::optional<std::string> portability_problem(const YAML::Node& root, std::string_view text) {
  Walker walker{text, {}};
  if (walker.node(root, "")) return std::nullopt;
  return std::move(walker.problem);
}

}  // namespace tarn
