// One run of losses at one place of the data path. Losses are logged when a run starts (with
// its cause) and when it ends (with how much was lost), never once per chunk: under overload
// a line per chunk would itself become the overload. A run ends either on an event that
// removes its cause (`end`) or once nothing has been lost for `kQuiet` (`end_if_quiet`, asked
// after each success), so a queue that hovers at its bound gives one pair of lines, not a
// pair per refusal.
// Thread safety: none; each episode belongs to the one task that drops.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace tarn {

class DropEpisode {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{250};

  struct Totals {
    std::uint64_t items = 0;
    std::uint64_t bytes = 0;
  };

  // Adds `items` losses of `bytes` together; true when they start an episode.
  bool add(std::uint64_t bytes, std::uint64_t items = 1, Clock::time_point now = Clock::now()) {
    const bool starts = totals_.items == 0;
    last_loss_ = now;
    totals_.items += items;
    totals_.bytes += bytes;
    return starts && items > 0;
  }
  bool active() const { return totals_.items > 0; }
  // Ends the episode and returns what it lost.
  Totals end() { return std::exchange(totals_, Totals{}); }
  // Ends a running episode whose last loss is at least `kQuiet` old.
  std::optional<Totals> end_if_quiet(Clock::time_point now = Clock::now()) {
    if (!active() || now - last_loss_ < kQuiet) return std::nullopt;
    return end();
  }

 private:
  Totals totals_;
  Clock::time_point last_loss_;
};

}  // namespace tarn
