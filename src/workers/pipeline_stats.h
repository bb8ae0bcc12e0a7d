// Counters of the data path from the board to the disk: what the reader forwarded, what the
// packager cut or threw away, what the storage writer wrote, and every loss on the way with
// its cause. The reader, the package worker and the storage writer add to them; the debug
// figures and the status page read them. Nothing is lost without a counter saying so.
//
// Every counter only grows for the life of the server, as does the kernel's total of drops on
// the UDP sockets (`kernel_drops`, read from the sockets when asked). Thread safety: every
// member may be used from any thread; counters are relaxed atomics (a snapshot is not one
// instant, each value is exact), the writer's last error text is guarded by a mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "connection/kernel_drops.h"
#include "connection/link_health.h"

namespace tarn {

class PipelineStats {
 public:
  using Counter = std::atomic<std::uint64_t>;

  // Kernel: datagrams dropped on the board link's UDP socket before the reader saw them; the
  // connection worker has every UDP link it makes watched here.
  const std::shared_ptr<KernelDrops> kernel_drops = std::make_shared<KernelDrops>();

  // Reader: receive or read errors (each counted, logged once per run of them), links lost
  // (a device gone, a UDP board's host refusing), reopen attempts of lost device links and
  // those that succeeded, and UDP datagrams too short to carry data (empty, or header only).
  Counter link_errors{0};
  Counter link_losses{0};
  Counter link_reopen_attempts{0};
  Counter link_reopens{0};
  Counter datagrams_malformed{0};
  // Reader: board bytes forwarded to the packager, and what its full queue refused.
  Counter board_bytes{0};
  Counter board_chunks_dropped{0};
  Counter board_bytes_dropped{0};
  // Packager: board bytes thrown away because no data format was set, or because no stop
  // word ended them within the longest package the packager keeps.
  Counter unformatted_bytes_dropped{0};
  Counter unterminated_bytes_dropped{0};
  // Packager: board bytes it held but had not cut when a new stream began (a new link, or
  // PUT /connection/clear, which also discards the board data still queued for it), and when
  // the data format changed to other stop words (under which the bytes held are no event).
  Counter restart_bytes_dropped{0};
  Counter format_change_bytes_dropped{0};
  // Packager: answers cut, events handed to the storage writer (for the Gralion family:
  // assembled from packets), and events its full queue refused.
  Counter events_cut{0};
  Counter answers_cut{0};
  Counter events_dropped{0};
  Counter event_bytes_dropped{0};
  // Events cut while no output was set: refused by the full queue then, or discarded from it
  // when the next output was set (they belong to no acquisition).
  Counter no_output_events_dropped{0};
  Counter no_output_event_bytes_dropped{0};
  // Packager: events assembled from packets (Gralion family) that grew beyond what one chunk
  // file holds, dropped whole with all their bytes.
  Counter oversized_events_dropped{0};
  Counter oversized_event_bytes_dropped{0};
  // Storage writer: events and bytes written, failure episodes, events lost to failures.
  Counter events_written{0};
  Counter event_bytes_written{0};
  Counter writer_errors{0};
  Counter writer_events_dropped{0};
  // Packager: answers (and their bytes) refused by the full queue to the answer worker, or
  // cut after the answer worker had stopped.
  Counter answers_dropped{0};
  Counter answer_bytes_dropped{0};

  // Not a counter: whether a data format has been set, so that the reader can tell board
  // data refused for want of one from data refused because the packager falls behind.
  std::atomic<bool> data_format_set{false};
  // Not a counter: whether an output is set, so that the packager can tell events refused for
  // want of one from events refused because the writer falls behind.
  std::atomic<bool> output_set{false};

  static void add(Counter& counter, std::uint64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }

  void set_last_writer_error(std::string text);
  std::string last_writer_error() const;

  // The board model of the data format in force (none before the first one is set).
  void set_data_format_model(std::string model);
  std::optional<std::string> data_format_model() const;

  // The health of the open link (the connection worker sets it on every connect and clears
  // it when the link is dropped); nullopt while no link is open.
  void set_link(std::shared_ptr<const LinkHealth> health);
  std::optional<LinkStatus> link_status() const;

  // "link_state" ("up", "lost", "reopening"; null without a link), "link_reason" and
  // "link_since" (UTC; null while up or without a link), "kernel_drops" (the current UDP
  // link's, null without one) and "kernel_drops_total", every counter by name, then
  // "last_writer_error" (a text, or null before any failure).
  boost::json::object snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const LinkHealth> link_;
  std::string last_writer_error_;
  std::optional<std::string> data_format_model_;
};

}  // namespace tarn
