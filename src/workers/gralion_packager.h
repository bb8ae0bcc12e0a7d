// The packager variant of the Gralion board family, whose boards send one event as several
// packets, each ended by the event stop word and stamped with a 24-bit time stamp: the high
// 12 bits are the low four bits of byte 2 and byte 3, the low 12 bits the low four bits of
// byte 4 and byte 5. The variant cuts the stream with the shared loop (packager.h) and
// merges consecutive packets into one event while their stamps stay within
// `kGralionStampWindow` of the stamp of the event's FIRST packet (either direction, no
// wrap-around: a stamp that wraps starts a new event like any other jump). Packets shorter
// than 6 bytes carry no stamp and are dropped without a word; they do not move the
// reference. An event goes out when the first packet of the next one arrives, when a round
// of the loop comes more than the idle limit (the 50 ms wait) after the previous one (the
// reference is then forgotten too), when the stream ends, and when the task is aborted by a
// restart (the buffer of uncut bytes is still dropped then, as for every variant). Answers
// go out as in the default variant, without being logged.
//
// An assembled event is never larger than `kMaxAssembledEventBytes`, the most one chunk file
// stores (the storage writer refuses anything larger). A packet that would make the pending
// event larger drops the pending event and the packet, and every later packet of that same
// event (stamp within the window of its reference) is dropped too, since the event can never
// be stored whole: it counts as one event in `oversized_events_dropped`, with all its bytes
// in `oversized_event_bytes_dropped`. The next event (a stamp outside the window, or the
// first packet after the idle step) is assembled afresh. Such drops are logged as a WARN
// episode that ends with the next event handed on whole.
//
// Thread safety: `GralionAssembler` is a plain value for one owner; the loop runs inside one
// packager task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "acq/chunk_file.h"
#include "logging/log.h"
#include "workers/bytes.h"
#include "workers/cutting.h"
#include "workers/packager.h"
#include "workers/packager_config.h"

namespace tarn {

inline constexpr std::uint32_t kGralionStampWindow = 1500;
// An empty chunk file takes an event only while it is smaller than its capacity.
inline constexpr std::size_t kMaxAssembledEventBytes = kDefaultChunkCapacity - 1;

// The packet's stamp; none for a packet shorter than 6 bytes.
std::optional<std::uint32_t> gralion_stamp(ByteView packet);

// Merges packets into events. Not tied to channels, so that its rule can be checked and
// measured on its own.
class GralionAssembler {
 public:
  explicit GralionAssembler(std::size_t max_event_bytes = kMaxAssembledEventBytes)
      : max_event_bytes_(max_event_bytes) {}

  // What adding one packet did.
  struct Step {
    // The event before the packet, complete because the packet begins the next one.
    std::optional<Bytes> complete;
    // The packet made its event too large: the event is lost (it counts once).
    bool dropped_event = false;
    // Bytes this step dropped for the size limit (pending bytes and the packet).
    std::uint64_t dropped_bytes = 0;
  };
  Step add(ByteView packet);

  // The idle step and the end of the task: forgets the reference and hands out the pending
  // event, if there is one.
  std::optional<Bytes> take_pending();

  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  std::size_t max_event_bytes_;
  Bytes pending_;
  std::optional<std::uint32_t> reference_;
  // The event of the reference is being dropped for its size.
  bool dropping_ = false;
  // The size of the last complete event: the next one reserves as much at its first packet,
  // so that its packets are appended without regrowing it.
  std::size_t last_size_ = 0;
};

// The variant's limits; other values than the defaults are for tests.
struct GralionLimits {
  std::size_t max_event_bytes = kMaxAssembledEventBytes;
  // A round this long after the previous one hands out the pending event.
  std::chrono::steady_clock::duration idle = kPackagerWaitLimit;
};

// The Gralion variant's loop (ends, as every variant, once the data channel has lost every
// sender).
boost::asio::awaitable<void> gralion_packager_loop(const PackagerConfig& config,
                                                   const PackagerChannels& channels,
                                                   const log::Span& span,
                                                   GralionLimits limits = {});

}  // namespace tarn
