#include "workers/packager.h"

#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/log.h"
#include "workers/drop_episode.h"
#include "workers/packager_hex.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::packager";

// The packager's losses and the log lines of their episodes. A run of refused events ends
// with an event the writer's queue takes once none was refused for a while; a run of
// unterminated data with the next package cut. An episode still open when the task ends is
// closed in the log then.
class PackagerLosses {
 public:
  PackagerLosses(const PackagerConfig& config, PipelineStats& stats, const log::Span& span)
      : config_(config), stats_(stats), span_(span) {}
  PackagerLosses(const PackagerLosses&) = delete;
  PackagerLosses& operator=(const PackagerLosses&) = delete;
  ~PackagerLosses() {
    if (refused_.active()) end_refused(refused_.end());
    end_unterminated();
  }

  // Answers first, then events, each in stream order. A channel without receivers drops
  // what is sent to it, which is what a stopped consumer wants; such events are counted but
  // not logged. Answers are small and taken at once, so their channel has no bound.
  void send(Packages& packages, const PackagerChannels& channels) {
    if (!packages.answers.empty() || !packages.events.empty()) end_unterminated();
    PipelineStats::add(stats_.answers_cut, packages.answers.size());
    PipelineStats::add(stats_.events_cut, packages.events.size());
    for (auto& answer : packages.answers) {
      TARN_DEBUG(kTarget, &span_, fmt::format("Answer: {}", debug_bytes(answer)));
      channels.answers_tx.send(std::move(answer));
    }
    for (auto& event : packages.events) {
      const auto size = event.size();
      const auto sent = channels.events_tx.try_send(event);
      if (sent == SendResult::Sent) {
        if (refused_.active()) end_refused(refused_.end_if_quiet());
        continue;
      }
      PipelineStats::add(stats_.events_dropped, 1);
      PipelineStats::add(stats_.event_bytes_dropped, size);
      if (sent == SendResult::Full && refused_.add(size)) {
        TARN_WARN(kTarget, &span_,
                  "Event queue to the storage writer is full (no output set, or the disk is "
                  "slower than the board); dropping whole events");
      }
    }
  }

  // Drops the buffer once no stop word has ended it within the limit.
  void limit(PackageBuffer& buffer) {
    if (buffer.size() <= kMaxUnterminatedBytes) return;
    const auto dropped = buffer.drop_all();
    PipelineStats::add(stats_.unterminated_bytes_dropped, dropped);
    if (unterminated_.add(dropped)) {
      TARN_WARN(kTarget, &span_,
                fmt::format("No stop word in {} bytes of board data; dropping them. The event "
                            "stop word is {:?}: check that it is the one the board ends its "
                            "events with (PUT /server/data-format)",
                            dropped, encode_hex(config_.event_stop_word)));
    }
  }

 private:
  void end_refused(std::optional<DropEpisode::Totals> lost) {
    if (!lost) return;
    TARN_WARN(kTarget, &span_,
              fmt::format("Event queue to the storage writer has room again; {} events ({} "
                          "bytes) were dropped",
                          lost->items, lost->bytes));
  }
  void end_unterminated() {
    if (!unterminated_.active()) return;
    const auto lost = unterminated_.end();
    TARN_WARN(kTarget, &span_,
              fmt::format("Stop word found again; {} bytes of board data without a stop word "
                          "were dropped",
                          lost.bytes));
  }

  const PackagerConfig& config_;
  PipelineStats& stats_;
  const log::Span& span_;
  DropEpisode refused_;
  DropEpisode unterminated_;
};

asio::awaitable<void> packager_loop_default(const PackagerConfig& config,
                                            const PackagerChannels& channels,
                                            const log::Span& span) {
  auto executor = co_await asio::this_coro::executor;
  PackageBuffer buffer;
  PackagerLosses losses(config, *channels.stats, span);
  for (;;) {
    if (channels.data_rx.senders_gone()) {
      // Whatever the closed channel still queues is the end of the stream: cut it too.
      std::vector<Bytes> rest;
      channels.data_rx.try_receive_all(rest);
      for (const auto& chunk : rest) buffer.append(chunk);
      if (!buffer.empty()) {
        auto packages = buffer.cut(config);
        losses.send(packages, channels);
      }
      TARN_DEBUG(kTarget, &span, "Package worker stopped");
      co_return;
    }
    // One yield per round keeps a busy stream from starving other tasks on this thread.
    co_await asio::post(executor, asio::use_awaitable);
    co_await await_data(channels.data_rx, kPackagerWaitLimit, buffer, &span);
    if (!buffer.empty()) {
      auto packages = buffer.cut(config);
      losses.send(packages, channels);
      losses.limit(buffer);
    }
  }
}

}  // namespace

void PackageBuffer::append(const Bytes& chunk) {
  bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
}

std::size_t PackageBuffer::drop_all() {
  const auto dropped = bytes_.size();
  Bytes().swap(bytes_);
  scan_hint_ = 0;
  return dropped;
}

Packages PackageBuffer::cut(const PackagerConfig& config) {
  auto packages = cut_packages(bytes_, config.event_stop_word, config.answer_stop_word, scan_hint_);
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(packages.consumed));
  scan_hint_ = bytes_.size();
  return packages;
}

asio::awaitable<DataWait> await_data(const BytesReceiver& data_rx,
                                     std::chrono::steady_clock::duration limit,
                                     PackageBuffer& buffer, const log::Span* span) {
  auto first = co_await data_rx.receive_until(std::chrono::steady_clock::now() + limit);
  if (!first) {
    if (!data_rx.senders_gone()) co_return DataWait::TimedOut;
    TARN_WARN(kTarget, span, "Channel disconnected");
    co_return DataWait::Closed;
  }
  buffer.append(*first);
  for (std::size_t taken = first->size(); taken < kPackagerIntakeBytes;) {
    auto next = data_rx.try_receive();
    if (!next) break;
    buffer.append(*next);
    taken += next->size();
  }
  co_return DataWait::Data;
}

asio::awaitable<void> run_packager(PackagerConfig config, PackagerChannels channels) {
  log::Span span(log::Level::Info, kTarget, "run_packager_impl");
  TARN_DEBUG(kTarget, &span, fmt::format("Running package worker with config: {}", config.debug()));
  if (select_variant(config.model) == PackagerVariant::Gralion) {
    TARN_DEBUG(kTarget, &span, "SELECTING GRALION PACKAGER");
    // Packet merging for this family is not built yet: its packets go out as events.
    TARN_WARN(kTarget, &span, "Gralion packet merging is not available; packets are stored as events");
  } else {
    TARN_DEBUG(kTarget, &span, "SELECTING DEFAULT PACKAGER");
  }
  co_await packager_loop_default(config, channels, span);
}

}  // namespace tarn
