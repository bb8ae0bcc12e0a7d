// The packager task: takes the board's raw chunks off the data channel, keeps the bytes not
// yet cut in its buffer, cuts them with the cutting rule and sends each answer and event on
// its channel, in stream order. It ends by itself once every sender of the data channel is
// gone (after cutting what it still holds); the package worker aborts it to restart or stop
// it, which drops the bytes it holds.
//
// Thread safety: a task owns its buffer; the channel ends are shared, thread-safe handles.
// `PackageBuffer` is a plain value for one owner.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "logging/log.h"
#include "workers/bytes.h"
#include "workers/cutting.h"
#include "workers/packager_config.h"

namespace tarn {

inline constexpr std::chrono::milliseconds kPackagerWaitLimit{50};

struct PackagerChannels {
  BytesReceiver data_rx;
  BytesSender events_tx;
  BytesSender answers_tx;
};

// The stream bytes not yet cut, oldest first, and the scan hint of the next pass.
class PackageBuffer {
 public:
  void append(const Bytes& chunk);
  // One cutting pass: returns the packages found and keeps only the bytes after them.
  Packages cut(const PackagerConfig& config);
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  Bytes bytes_;
  std::size_t scan_hint_ = 0;
};

enum class DataWait { Data, TimedOut, Closed };

// Waits up to `limit` for a chunk; then appends it and every chunk already queued behind
// it, in channel order. Closed: every sender is gone and nothing is queued.
// `span` is where a closed channel is reported.
boost::asio::awaitable<DataWait> await_data(const BytesReceiver& data_rx,
                                            std::chrono::steady_clock::duration limit,
                                            PackageBuffer& buffer,
                                            const log::Span* span = nullptr);

// The task body for one configuration; the model selects the variant.
boost::asio::awaitable<void> run_packager(PackagerConfig config, PackagerChannels channels);

}  // namespace tarn
