#include "workers/packager.h"

#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/log.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::packager";

// Answers first, then events, each in stream order. A channel without receivers drops
// what is sent to it, which is what a stopped consumer wants.
void send_packages(Packages& packages, const PackagerChannels& channels, const log::Span& span) {
  for (auto& answer : packages.answers) {
    TARN_DEBUG(kTarget, &span, fmt::format("Answer: {}", debug_bytes(answer)));
    channels.answers_tx.send(std::move(answer));
  }
  for (auto& event : packages.events) channels.events_tx.send(std::move(event));
}

asio::awaitable<void> packager_loop_default(const PackagerConfig& config,
                                            const PackagerChannels& channels,
                                            const log::Span& span) {
  auto executor = co_await asio::this_coro::executor;
  PackageBuffer buffer;
  for (;;) {
    if (channels.data_rx.senders_gone()) {
      // Whatever the closed channel still queues is the end of the stream: cut it too.
      std::vector<Bytes> rest;
      channels.data_rx.try_receive_all(rest);
      for (const auto& chunk : rest) buffer.append(chunk);
      if (!buffer.empty()) {
        auto packages = buffer.cut(config);
        send_packages(packages, channels, span);
      }
      TARN_DEBUG(kTarget, &span, "Package worker stopped");
      co_return;
    }
    // One yield per round keeps a busy stream from starving other tasks on this thread.
    co_await asio::post(executor, asio::use_awaitable);
    co_await await_data(channels.data_rx, kPackagerWaitLimit, buffer, &span);
    if (!buffer.empty()) {
      auto packages = buffer.cut(config);
      send_packages(packages, channels, span);
    }
  }
}

}  // namespace

void PackageBuffer::append(const Bytes& chunk) {
  bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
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
  std::vector<Bytes> more;
  data_rx.try_receive_all(more);
  for (const auto& chunk : more) buffer.append(chunk);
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
