/*
 * Walks UTF-8 text one character at a time and judges each code point. Both validators run the
 * same strict decoder and differ only in the predicate they hand it. The lossy conversion asks for
 * one valid sequence at a time and replaces what does not fit.
 */
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>

namespace tarn {

namespace {

// Calls `accept(code_point)` for each character; false on malformed UTF-8 or a refusal.
template <class Accept>
bool decode(std::string_view s, Accept accept) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (!accept(std::uint32_t(c))) return false;
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Here n counts continuation bytes only, so the last one sits at i + n; a sequence cut off by
    // the end of the text is malformed.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Smallest code point that needs n continuation bytes: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (!accept(cp)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  return decode(s, [](std::uint32_t) { return true; });
}

bool is_yaml_printable(std::string_view s) {
  return decode(s, [](std::uint32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
           (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
  });
}

std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t n = c < 0x80             ? 1
                        : (c & 0xE0) == 0xC0 ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 0;
  // The lead byte only proposes a length; the validator then checks exactly those bytes.
  return n != 0 && i + n <= s.size() && is_valid_utf8(s.substr(i, n)) ? n : 0;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = utf8_sequence_at(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Skipping a single byte keeps what follows: E2 82 41 becomes two U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace tarn
