// Validation of the texts the acquisition library reads (metadata, names).
//
// Thread safety: pure function.
#pragma once

#include <string_view>

namespace tarn {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);
// Valid UTF-8 made only of the characters a YAML stream may contain (no control characters
// other than tab and line breaks, no U+FFFE or U+FFFF).
bool is_yaml_printable(std::string_view s);

}  // namespace tarn
