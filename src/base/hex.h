// The hexadecimal text form of byte strings used by the HTTP API for stop words, board
// commands and answers: two digits per byte, high digit first. Decoding accepts either
// letter case and nothing else (no prefix, sign or separator); encoding writes lower case.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/bytes.h"

namespace tarn {

enum class HexError { OddLength, InvalidDigit };

std::string_view message(HexError kind);

tl::expected<Bytes, HexError> decode_hex(std::string_view text);
// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);
std::string encode_hex(std::span<const std::uint8_t> bytes);

}  // namespace tarn
