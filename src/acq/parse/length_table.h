// The channel count of the formats whose events do not say how many channels and windows they
// hold (falkenv3s, belmorv3): the event's length is looked up in the table of lengths that
// 1..channels channels and 1..windows-1 windows give, where a length of L window blocks of M
// records takes `block_words` = L * (M * channel_len + extra_per_window) words.
//
// The table is solved instead of built: for each M (largest first) at most one L fits. A lone
// candidate is taken as it is; among several, the largest M whose single block fits in the
// event (n_event_headers + M * channel_len + n_window_headers <= words). Returns 0 when no
// pair fits. Arithmetic cannot overflow.
//
// `read_window_blocks` then walks the blocks both formats share: M records per block of a
// header word (channel in chanmask >> chan_shift, label in windmask >> n_last_bits) and
// channel_len - 1 samples (datamask >> n_last_bits). Thread safety: pure functions (apart from
// writing the given `Event`).
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "acq/parse/event.h"
#include "acq/parse/params_cache.h"
#include "acq/parse/words.h"

namespace tarn {

inline std::uint64_t channels_from_length(unsigned __int128 block_words, std::uint64_t words,
                                          const ParamsCache& p, std::uint64_t channel_len,
                                          std::uint64_t extra_per_window) {
  using u128 = unsigned __int128;
  std::uint64_t candidates = 0, lone = 0;
  for (std::uint64_t m = p.channels; m >= 1; --m) {
    const u128 per_window = u128{m} * channel_len + extra_per_window;
    if (block_words % per_window != 0) continue;
    const u128 l = block_words / per_window;
    if (l < 1 || l >= p.windows) continue;
    if (++candidates == 1) lone = m;
    if (words >= u128{p.n_event_headers} + u128{m} * channel_len + p.n_window_headers) return m;
  }
  return candidates == 1 ? lone : 0;
}

// Reads `blocks` blocks of `block` words from word `first` on, each starting with `m` records
// of `channel_len` words. A record's channel must be below `slots` (the slots `out` has), else
// `InvalidChannel`. The caller has checked that the blocks lie inside the event.
inline tl::expected<void, ParsingError> read_window_blocks(
    const std::uint8_t* bytes, std::uint64_t first, std::uint64_t blocks, std::uint64_t block,
    std::uint64_t m, std::uint64_t channel_len, std::uint64_t slots, const ParamsCache& p,
    Event& out) {
  const unsigned value_shift = p.n_last_bits % 16;
  const unsigned chan_shift = p.chan_shift % 16;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t block_start = first + b * block;
    for (std::uint64_t r = 0; r < m; ++r) {
      const std::uint64_t at = block_start + r * channel_len;
      const std::uint16_t header = word_at(bytes, at);
      const auto c = static_cast<std::uint16_t>((header & p.chanmask) >> chan_shift);
      if (c >= slots) return tl::unexpected(ParsingError::InvalidChannel);
      append_window(out, c, static_cast<std::uint16_t>((header & p.windmask) >> value_shift), bytes,
                    at + 1, channel_len - 1, p.datamask, value_shift);
    }
  }
  return {};
}

}  // namespace tarn
