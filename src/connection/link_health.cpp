/*
 * Keeps a link's state in an atomic, with its reason and start time beside it under a mutex.
 * Transitions are decided and made under that mutex, so a status copy never mixes two states,
 * while is_up reads the atomic alone.
 */
#include "connection/link_health.h"

#include <ctime>

#include <fmt/format.h>

namespace tarn {

std::string_view name(LinkState state) {
  switch (state) {
    case LinkState::Up: return "up";
    case LinkState::Lost: return "lost";
    case LinkState::Reopening: return "reopening";
  }
  return "up";
}

LinkStatus LinkHealth::status() const {
  std::lock_guard lock(mutex_);
  return LinkStatus{state_.load(std::memory_order_relaxed), reason_, since_};
}

bool LinkHealth::lost(std::string reason) {
  std::lock_guard lock(mutex_);
  if (state_.load(std::memory_order_relaxed) != LinkState::Up) return false;
  reason_ = std::move(reason);
  since_ = std::chrono::system_clock::now();
  state_.store(LinkState::Lost, std::memory_order_release);
  return true;
}

void LinkHealth::reopening() {
  std::lock_guard lock(mutex_);
  if (state_.load(std::memory_order_relaxed) == LinkState::Lost) {
    state_.store(LinkState::Reopening, std::memory_order_release);
  }
}

bool LinkHealth::up() {
  // Spares a link that is already up the mutex; the state is tested again under the lock because
  // another thread may have changed it in between.
  if (is_up()) return false;
  std::lock_guard lock(mutex_);
  if (state_.load(std::memory_order_relaxed) == LinkState::Up) return false;
  reason_.clear();
  since_ = std::chrono::system_clock::now();
  state_.store(LinkState::Up, std::memory_order_release);
  return true;
}

std::string utc_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // For example, 1234567 ms splits into 1234 s and 567 ms, giving 1970-01-01T00:20:34.567Z.
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

}  // namespace tarn
