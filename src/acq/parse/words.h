// What every event format reads alike: 16-bit words from the stored bytes, and the bound on
// channel slots.
//
// The callers check bounds: `word_at(bytes, i)` reads bytes 2i and 2i + 1, and
// `little_endian_word(bytes)` the two bytes at `bytes`. Thread safety: pure functions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarn {

// Channel slots beyond what a 16-bit channel field can name are never filled; refusing them
// keeps absurd metadata from allocating millions of empty lists per event.
inline constexpr std::uint64_t kMaxChannels = 1u << 16;

// Word i of a big-endian event (first byte high).
inline std::uint16_t word_at(const std::uint8_t* bytes, std::size_t i) {
  std::uint16_t v;
  std::memcpy(&v, bytes + 2 * i, 2);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
  return v;
}

// The little-endian word (first byte low) at `bytes`.
inline std::uint16_t little_endian_word(const std::uint8_t* bytes) {
  std::uint16_t v;
  std::memcpy(&v, bytes, 2);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
  return v;
}

}  // namespace tarn
