// What every event format reads alike: 16-bit words from the stored bytes, the bound on
// channel slots, and a window record of big-endian words appended to a channel.
//
// The callers check bounds: `word_at(bytes, i)` reads bytes 2i and 2i + 1,
// `little_endian_word(bytes)` the two bytes at `bytes`, and `append_window` words `first` ..
// `first + count - 1` into an existing slot. Thread safety: pure functions (apart from writing
// the given `Event`).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "acq/parse/event.h"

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

// Appends one window to channel `slot` of `out`: `label` to its labels, and `count` sample
// words from word `first` on, each as (word & mask) >> shift, to its data.
inline void append_window(Event& out, std::size_t slot, std::uint16_t label,
                          const std::uint8_t* bytes, std::uint64_t first, std::uint64_t count,
                          std::uint16_t mask, unsigned shift) {
  out.window_labels[slot].push_back(label);
  auto& data = out.data[slot];
  const std::size_t old = data.size();
  data.resize(old + count);
  float* value = data.data() + old;
  for (std::uint64_t s = first, last = first + count; s < last; ++s)
    *value++ = static_cast<float>((word_at(bytes, s) & mask) >> shift);
}

}  // namespace tarn
