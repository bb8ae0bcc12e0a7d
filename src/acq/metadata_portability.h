// Whether a YAML document reads the same to the two readers of "metadata.yml": the YAML 1.2
// core schema of `Metadata` (C++) and a YAML 1.1 safe loader such as PyYAML's `safe_load`,
// which `tarnstore` uses for `Acquisition.metadata`. A document passes when every node has
// the same type and value in both:
// - plain scalars: the 1.2 and 1.1 resolutions agree; so `010` (1.1 octal), `0o17`, `0b1`,
//   `1_000`, `1:30` (sexagesimal), `1e5` and `-.5` (not 1.1 floats), `yes`/`no`/`on`/`off`,
//   dates, `<<` and `=` are refused, as are integers with leading zeros (`00`, `-012`);
//   `0x1F` means 31 to both and is kept as written;
// - tags: only `!!str`, `!!int`, `!!float`, `!!bool`, `!!null` on scalars whose text the tag
//   accepts in both readers, and `!!map` / `!!seq` on collections of that kind; no local,
//   `%TAG`, `!!python/...`, `!!binary`, `!!timestamp`, `!!set` tags, and no non-specific `!`
//   on a plain scalar (1.1 resolves `! 12` to an int, 1.2 to a string);
// - mapping keys are scalars (a collection cannot be a Python dict key), and no two keys of
//   one mapping are equal as Python values (`1`, `0x1`, `1.0` and `true` are one key there);
// - scalar text holds only printable characters (no U+FFFE, control characters other than
//   tab and line breaks, ...), whatever escapes produced it.
// `text` is the document's source: it tells quoted scalars from ones tagged `!`.
//
// Thread safety: a pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace tarn {

// The first disagreement found, as "<path>: <why>", or none.
std::optional<std::string> portability_problem(const YAML::Node& root, std::string_view text);

}  // namespace tarn
