/*
 * Joins packets with nearby stamps into events and plugs that rule into the shared packager loop.
 * `GralionAssembler` decides per packet whether it extends the pending event, completes it or is
 * dropped; `GralionSteps` sends what comes out, counts the losses and logs them as runs. An event
 * is normally known to be complete only when a packet of the next one arrives, so the idle step
 * and `finish` have to flush the last one.
 */
#include "workers/gralion_packager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "workers/drop_episode.h"
#include "workers/pipeline_stats.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::packager::gralion";

class GralionSteps final : public PackagerSteps {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GralionSteps(const GralionLimits& limits)
      : assembler_(limits.max_event_bytes), limits_(limits) {}

  // The wait for data is the only waiting point; no yield before it.
  bool yields() const override { return false; }

  // A gap between rounds longer than the idle limit closes the pending event before the new
  // round's packets are added, so they cannot join it even if their stamps are close.
  void after_wait(PackagerOutput& out) override {
    const auto now = Clock::now();
    if (now - previous_round_ > limits_.idle) {
      if (auto event = assembler_.take_pending()) send(*event, out);
    }
    previous_round_ = now;
  }

  void pass(Packages& packages, PackagerOutput& out) override {
    for (const auto& packet : packages.events) {
      auto step = assembler_.add(packet);
      // One packet can do both: complete the previous event and be too large itself. Sending first
      // closes the earlier run of drops before this packet starts a new one.
      if (step.complete) send(*step.complete, out);
      if (step.dropped_bytes > 0) dropped(step, out);
    }
    out.send_answers(packages.answers, false);
  }

  void finish(PackagerOutput& out) noexcept override {
    // The function is noexcept, so an exception leaving it would terminate the process.
    try {
      if (auto event = assembler_.take_pending()) send(*event, out);
      end_oversized(out);
    } catch (...) {
      // Out of memory while unwinding: the pending event is lost with the task.
    }
  }

  void log_stopped(const log::Span& span) const override {
    TARN_DEBUG(kTarget, &span, "Gralion packager stopped");
  }

 private:
  void send(Bytes& event, PackagerOutput& out) {
    end_oversized(out);
    out.send_event(event);
  }

  void dropped(const GralionAssembler::Step& step, PackagerOutput& out) {
    auto& stats = out.stats();
    PipelineStats::add(stats.oversized_event_bytes_dropped, step.dropped_bytes);
    // A later packet of an event already counted as dropped: its bytes are kept apart, because
    // `DropEpisode::add` would count it as another event.
    if (!step.dropped_event) {
      oversized_tail_bytes_ += step.dropped_bytes;
      return;
    }
    PipelineStats::add(stats.oversized_events_dropped, 1);
    // True only for the first loss of a run, so several oversized events in a row give one WARN.
    if (oversized_.add(step.dropped_bytes)) {
      TARN_WARN(kTarget, &out.span(),
                fmt::format("An event assembled from packets exceeds {} bytes, the most one "
                            "chunk file holds; dropping it with the rest of its packets",
                            limits_.max_event_bytes));
    }
  }

  // Does nothing unless a run is open. The exchange zeroes the tail bytes along with the episode,
  // so the next run starts from nothing.
  void end_oversized(PackagerOutput& out) {
    if (!oversized_.active()) return;
    const auto lost = oversized_.end();
    TARN_WARN(kTarget, &out.span(),
              fmt::format("Assembled events fit in a chunk file again; {} events ({} bytes) "
                          "were dropped",
                          lost.items, lost.bytes + std::exchange(oversized_tail_bytes_, 0)));
  }

  GralionAssembler assembler_;
  GralionLimits limits_;
  Clock::time_point previous_round_ = Clock::now();
  DropEpisode oversized_;
  // Bytes of dropped events' later packets, which the episode does not count as events.
  std::uint64_t oversized_tail_bytes_ = 0;
};

}  // namespace

// Joins two 12-bit halves. Bytes 2 to 5 of 01 02 03 04 give high 0x102 and low 0x304, hence
// 0x102304.
std::optional<std::uint32_t> gralion_stamp(ByteView packet) {
  if (packet.size() < 6) return std::nullopt;
  const std::uint32_t high = (std::uint32_t{packet[2] & 0x0Fu} << 8) | packet[3];
  const std::uint32_t low = (std::uint32_t{packet[4] & 0x0Fu} << 8) | packet[5];
  return (high << 12) | low;
}

GralionAssembler::Step GralionAssembler::add(ByteView packet) {
  Step step;
  const auto stamp = gralion_stamp(packet);
  if (!stamp) return step;
  if (!reference_) reference_ = *stamp;
  // Subtracts the smaller from the larger, since the unsigned difference would otherwise wrap.
  // With reference 10000, stamp 11500 still joins and 11501 begins a new event. The reference does
  // not follow later packets: after 10000 and 11000, stamp 12000 is 2000 away and starts anew.
  const std::uint32_t distance = *stamp > *reference_ ? *stamp - *reference_ : *reference_ - *stamp;
  if (distance > kGralionStampWindow) {
    // The packet begins the next event; a dropped event's pending part is already empty.
    if (!pending_.empty()) {
      last_size_ = pending_.size();
      step.complete = std::move(pending_);
      pending_ = Bytes();
    }
    reference_ = *stamp;
    dropping_ = false;
  }
  if (dropping_) {
    step.dropped_bytes = packet.size();
    return step;
  }
  // `pending_` never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and 60
  // pending, 40 more bytes fit, while 41 drop all 101.
  if (packet.size() > max_event_bytes_ - pending_.size()) {
    step.dropped_event = true;
    step.dropped_bytes = pending_.size() + packet.size();
    // Swapping with an empty buffer gives the memory back, which clearing might not.
    Bytes().swap(pending_);
    dropping_ = true;
    return step;
  }
  if (pending_.empty()) pending_.reserve(std::min(last_size_, max_event_bytes_));
  pending_.insert(pending_.end(), packet.begin(), packet.end());
  return step;
}

std::optional<Bytes> GralionAssembler::take_pending() {
  // Reset even when nothing is pending, so the next stamped packet sets a new reference and ends
  // any dropping.
  reference_.reset();
  dropping_ = false;
  if (pending_.empty()) return std::nullopt;
  last_size_ = pending_.size();
  std::optional<Bytes> event(std::move(pending_));
  pending_ = Bytes();
  return event;
}

asio::awaitable<void> gralion_packager_loop(const PackagerConfig& config,
                                            const PackagerChannels& channels, const log::Span& span,
                                            GralionLimits limits) {
  // Lives in this coroutine's frame, so it outlasts the awaited loop that uses it by reference.
  GralionSteps steps(limits);
  co_await run_packager_loop(config, channels, span, steps);
}

}  // namespace tarn
