// Metadata text from arbitrary bytes: reading must never crash, and whatever reads must write,
// read back to the same metadata and write the same text again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "acq/metadata.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// What a scalar means to readers of the metadata: its explicit tag, or "str" for anything
// that reads as a string (quoted, "!", "!!str" or plain text that resolves to a string), or
// "plain" for plain text of another type (the text then decides which one).
std::string scalar_kind(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return "str";
  if (tag == "?" || tag.empty()) return tarn::yaml_string(n) ? "str" : "plain";
  return tag;
}

std::string collection_tag(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  return (tag == "?" || tag == "!") ? std::string() : tag;
}

// A null node, or a scalar without a specific tag whose text reads as null (possible under
// the verbatim tag `!<?>`): every reader sees null.
bool is_null(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || !(n.Tag() == "?" || n.Tag().empty())) return false;
  const std::string& s = n.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool same(const YAML::Node& a, const YAML::Node& b, int depth = 0) {
  if (depth > 200) return false;
  if (is_null(a) || is_null(b)) return is_null(a) && is_null(b);
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return true;
    case YAML::NodeType::Scalar:
      return a.Scalar() == b.Scalar() && scalar_kind(a) == scalar_kind(b);
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map: {
      if (a.size() != b.size() || collection_tag(a) != collection_tag(b)) return false;
      auto ia = a.begin(), ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib) {
        if (a.IsSequence()) {
          if (!same(*ia, *ib, depth + 1)) return false;
        } else if (!same(ia->first, ib->first, depth + 1) ||
                   !same(ia->second, ib->second, depth + 1)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto md = tarn::Metadata::from_yaml(text);
  if (!md) {
    check(md.error().kind() == tarn::MetadataError::Kind::Yaml);
    return 0;
  }
  for (const char* key : {"stop_word", "chan_shift", "windmask", "n_event_headers"}) {
    (void)md->params.extra_uint(key);
    (void)md->params.extra_string(key);
  }
  auto written = md->to_yaml();
  check(written.has_value());
  auto again = tarn::Metadata::from_yaml(*written);
  check(again.has_value());
  check(again->params.model == md->params.model);
  check(again->params.channels == md->params.channels);
  check(again->params.windows == md->params.windows);
  check(again->params.samples == md->params.samples);
  check(same(again->params.extra, md->params.extra));
  check(same(again->registers, md->registers));
  auto rewritten = again->to_yaml();
  check(rewritten.has_value() && *rewritten == *written);
  return 0;
}
