// The channel count of the formats whose events do not say how many channels and windows they
// hold (falkenv3s, belmorv3): the event's length is looked up in the table of lengths that
// 1..channels channels and 1..windows-1 windows give, where a length of L window blocks of M
// records takes `block_words` = L * (M * channel_len + extra_per_window) words.
//
// The table is solved instead of built: for each M (largest first) at most one L fits. A lone
// candidate is taken as it is; among several, the largest M whose single block fits in the
// event (n_event_headers + M * channel_len + n_window_headers <= words). Returns 0 when no
// pair fits. Arithmetic cannot overflow. Thread safety: a pure function.
#pragma once

#include <cstdint>

#include "acq/parse/params_cache.h"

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

}  // namespace tarn
