/*
 * Converts between bytes and two-digit hexadecimal text, decoding through hex_digit_value and
 * encoding through a sixteen-entry digit table.
 */
#include "base/hex.h"

namespace tarn {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view message(HexError kind) {
  switch (kind) {
    case HexError::OddLength: return "odd number of hexadecimal digits";
    case HexError::InvalidDigit: return "invalid hexadecimal digit";
  }
  return "invalid hexadecimal text";
}

tl::expected<Bytes, HexError> decode_hex(std::string_view text) {
  // Checked first so that the loop can read digits 2*i and 2*i+1 without a bounds test; empty text
  // passes and decodes to no bytes.
  if (text.size() % 2 != 0) return tl::unexpected(HexError::OddLength);
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit_value(text[2 * i]);
    const int low = hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return tl::unexpected(HexError::InvalidDigit);
    // "3F" gives high 3 and low 15: 3 << 4 is 48, and 48 | 15 is 63.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace tarn
