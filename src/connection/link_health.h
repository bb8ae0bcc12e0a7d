// Whether an open board link works, as its reader last saw it: `up`, `lost` (with the reason,
// the system's or the vendor library's error text, and the UTC time it was lost) or
// `reopening` (a device link that its reader is opening again with the same settings).
//
// One `LinkHealth` belongs to one open link and is shared by every copy of its `Connection`;
// the reader is the only writer. A device link that is not up refuses commands at once
// (`Connection::send` gives Disconnected), so nothing waits on a device that has gone. A UDP
// link reported lost (the board's host refused a datagram, say) still sends: a datagram is
// how a board that comes back learns of it.
//
// Thread safety: every member may be called from any thread; `is_up` is one atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace tarn {

enum class LinkState { Up, Lost, Reopening };

// "up", "lost", "reopening".
std::string_view name(LinkState state);

struct LinkStatus {
  LinkState state = LinkState::Up;
  std::string reason;                           // empty while up
  std::chrono::system_clock::time_point since;  // when the state began
};

class LinkHealth {
 public:
  LinkHealth() : since_(std::chrono::system_clock::now()) {}

  bool is_up() const { return state_.load(std::memory_order_acquire) == LinkState::Up; }
  LinkStatus status() const;

  // Up -> Lost with `reason`; true when this call made the change (a link already lost
  // keeps its first reason and time).
  bool lost(std::string reason);
  // Lost -> Reopening; the reason and time of the loss stay.
  void reopening();
  // Back up; true when it was not up.
  bool up();

 private:
  mutable std::mutex mutex_;
  std::atomic<LinkState> state_{LinkState::Up};
  std::string reason_;
  std::chrono::system_clock::time_point since_;
};

// The UTC time as RFC 3339 with milliseconds, e.g. "2027-01-02T10:22:27.123Z".
std::string utc_text(std::chrono::system_clock::time_point t);

}  // namespace tarn
