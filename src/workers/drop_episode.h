// One run of consecutive losses at one place of the data path. Losses are logged when a run
// starts (with its cause) and when it ends (with how much was lost), never once per chunk:
// under overload a line per chunk would itself become the overload.
// Thread safety: none; each episode belongs to the one task that drops.
#pragma once

#include <cstdint>
#include <utility>

namespace tarn {

class DropEpisode {
 public:
  struct Totals {
    std::uint64_t items = 0;
    std::uint64_t bytes = 0;
  };

  // Adds one loss; true when it starts an episode.
  bool add(std::uint64_t bytes) {
    ++totals_.items;
    totals_.bytes += bytes;
    return totals_.items == 1;
  }
  bool active() const { return totals_.items > 0; }
  // Ends the episode and returns what it lost.
  Totals end() { return std::exchange(totals_, Totals{}); }

 private:
  Totals totals_;
};

}  // namespace tarn
