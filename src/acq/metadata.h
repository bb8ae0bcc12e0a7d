// The metadata of an acquisition ("metadata.yml"): `Params` and the board's registers.
//
// `Metadata::from_yaml` reads the text: a mapping with `params` (the four named fields
// `model`, `channels`, `windows`, `samples` and any further keys, kept in file order in
// `extra`) and `registers` (any mapping, kept as it is). Other top-level keys are ignored.
// A missing or duplicated field, a value of the wrong type, or a document that cannot be
// read gives `MetadataError` of kind `Yaml` with the reason in its detail. So do duplicate
// keys anywhere (keys are compared by their text, whatever their tag; two null keys clash)
// and tags that are not URI text (only a %TAG prefix can make one), which could not be
// written back.
// `Metadata::to_yaml` writes `params` (named fields first, then `extra` in order, at the same
// level) and then `registers`, quoting strings that a YAML 1.1 or 1.2 reader would otherwise
// take for another type, so that PyYAML reads back the same values. Whatever `from_yaml`
// accepts is written in one form that reads back to the same values and writes back to the
// same text: plain text stays plain where that is safe, any other string is double-quoted
// with escapes.
//
// Scalars are typed as the YAML 1.2 core schema resolves them. Quoted scalars and `!!str`
// are strings; any other explicit tag is looked through to the plain value under it.
// YAML nodes built through the yaml-cpp API are written as their text says; give a node the
// non-specific tag "!" (`node.SetTag("!")`) to keep text such as "123" a string.
//
// Thread safety: plain values. `Params` and `Metadata` copy their YAML nodes deeply, so
// copies never share state (yaml-cpp nodes themselves are reference-like).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>
#include <tl/expected.hpp>

#include "acq/error.h"
#include "acq/yaml_core.h"

namespace tarn {

struct Params {
  std::string model;
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;
  // Ordered mapping of every other key of `params` (a null node stands for an empty one).
  YAML::Node extra;

  Params() = default;
  Params(std::string model, std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
         YAML::Node extra = YAML::Node());
  Params(const Params& other);
  Params& operator=(const Params& other);
  Params(Params&&) = default;
  Params& operator=(Params&&) = default;

  // The value of an extra key when it is a non-negative integer that fits 64 bits.
  std::optional<std::uint64_t> extra_uint(std::string_view key) const;
  // The value of an extra key when it is a string.
  std::optional<std::string> extra_string(std::string_view key) const;
};

struct Metadata {
  Params params;
  // Ordered mapping of register settings, never interpreted (null stands for empty).
  YAML::Node registers;

  Metadata() = default;
  Metadata(Params params, YAML::Node registers);
  Metadata(const Metadata& other);
  Metadata& operator=(const Metadata& other);
  Metadata(Metadata&&) = default;
  Metadata& operator=(Metadata&&) = default;

  static tl::expected<Metadata, MetadataError> from_yaml(std::string_view text);
  // `from_yaml` for text from a client: also refuses what a YAML 1.1 safe loader would read
  // differently or not at all (see metadata_portability.h), with the place and the reason.
  static tl::expected<Metadata, MetadataError> from_portable_yaml(std::string_view text);
  tl::expected<std::string, MetadataError> to_yaml() const;
};

// Typed views of one YAML scalar under the rules above.
std::optional<std::uint64_t> yaml_uint(const YAML::Node& node);
std::optional<std::string> yaml_string(const YAML::Node& node);

}  // namespace tarn
