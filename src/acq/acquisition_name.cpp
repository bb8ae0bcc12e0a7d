/*
 * Two separate scans of a name's bytes: one judges its shape, the other decodes it character by
 * character, and an empty result from the second clears a name only if the first accepted it.
 */
#include "acq/acquisition_name.h"

#include "base/utf8.h"

namespace tarn {

bool is_plain_acquisition_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         is_valid_utf8(name);
}

std::optional<char32_t> unshowable_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = utf8_sequence_at(name, i);
    if (n == 0) return std::nullopt;  // not UTF-8: refused as not plain
    const auto* b = reinterpret_cast<const unsigned char*>(name.data() + i);
    // Masks strip the length bits from the lead byte, and each later byte adds six bits: E2 80 AE
    // gives 0x2000 | 0 | 0x2E = U+202E, which the test below returns.
    char32_t c = n == 1   ? b[0]
                 : n == 2 ? ((b[0] & 0x1Fu) << 6) | (b[1] & 0x3Fu)
                 : n == 3 ? ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu)
                          : ((b[0] & 0x07u) << 18) | ((b[1] & 0x3Fu) << 12) |
                                ((b[2] & 0x3Fu) << 6) | (b[3] & 0x3Fu);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
        (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
      return c;
    i += n;
  }
  return std::nullopt;
}

}  // namespace tarn
