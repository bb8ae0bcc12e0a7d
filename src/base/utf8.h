// Validation of the texts the system reads from files and the wire (metadata, names, device
// descriptions), and the lossy form of bytes that must be shown as text (paths).
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);
// Valid UTF-8 made only of the characters a YAML stream may contain (no control characters
// other than tab and line breaks, no U+FFFE or U+FFFF).
bool is_yaml_printable(std::string_view s);
// Length (1 to 4) of the valid UTF-8 sequence that starts at `s[i]`, or 0 when none does.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i);
// `s` as UTF-8 text: every byte that starts no valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace tarn
