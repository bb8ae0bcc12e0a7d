/*
 * Turns the board's chunks into events and answers: each round waits for data, appends it to the
 * buffer, cuts the buffer at the stop words and passes the packages through the variant's steps to
 * the output. The output sends without waiting, so a full channel costs packages, which are
 * counted, and never stalls the loop. Cutting removes what it packaged, so between rounds the
 * buffer holds only an unfinished tail. An empty chunk switches streams; a data channel without
 * senders ends the loop after a last cut.
 */
#include "workers/packager.h"

#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/hex.h"
#include "logging/log.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::packager";

// Runs the variant's `finish` once when the loop's frame goes, also when it unwinds from an
// abort at a waiting point.
class FinishOnExit {
 public:
  FinishOnExit(PackagerSteps& steps, PackagerOutput& out) : steps_(steps), out_(out) {}
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;
  // Runs inside a destructor, possibly during unwinding, which is why `finish` has to be noexcept.
  ~FinishOnExit() { steps_.finish(out_); }

 private:
  PackagerSteps& steps_;
  PackagerOutput& out_;
};

}  // namespace

// Keeps references only: the configuration, channels and span must outlive the output.
PackagerOutput::PackagerOutput(const PackagerConfig& config, const PackagerChannels& channels,
                               const log::Span& span)
    : config_(config), channels_(channels), span_(span) {}

// Uses `end` rather than `end_if_quiet`: no later send could close an open episode, so its totals
// are logged now or lost.
PackagerOutput::~PackagerOutput() {
  if (refused_.active()) end_refused(refused_.end());
  if (answers_refused_.active()) end_answers_refused(answers_refused_.end());
  end_unterminated();
}

void PackagerOutput::cut_found(const Packages& packages) {
  if (!packages.answers.empty() || !packages.events.empty()) end_unterminated();
}

// Every answer counts as cut before it is tried, so a refused one appears in both `answers_cut`
// and `answers_dropped`. The size is read before `try_send`, which gets the answer by mutable
// reference.
void PackagerOutput::send_answers(std::vector<Bytes>& answers, bool log_each) {
  PipelineStats::add(stats().answers_cut, answers.size());
  for (auto& answer : answers) {
    if (log_each) TARN_DEBUG(kTarget, &span_, fmt::format("Answer: {}", debug_bytes(answer)));
    const auto size = answer.size();
    const auto sent = channels_.answers_tx.try_send(answer);
    if (sent == SendResult::Sent) {
      if (answers_refused_.active()) end_answers_refused(answers_refused_.end_if_quiet());
      continue;
    }
    drop_answers(1, size, sent == SendResult::Full);
  }
}

void PackagerOutput::drop_answers_over(const Packages& packages) {
  if (packages.answers_over == 0) return;
  PipelineStats::add(stats().answers_cut, packages.answers_over);
  drop_answers(packages.answers_over, packages.answer_bytes_over, true);
}

void PackagerOutput::drop_answers(std::size_t items, std::size_t bytes, bool queue_full) {
  PipelineStats::add(stats().answers_dropped, items);
  PipelineStats::add(stats().answer_bytes_dropped, bytes);
  // The short circuit keeps answers lost to a channel without receivers out of the episode: they
  // are counted, but no warning blames a full queue.
  if (queue_full && answers_refused_.add(bytes, items)) {
    TARN_WARN(kTarget, &span_,
              "Answer queue to the answer worker is full (the board sends answers faster "
              "than they are taken); dropping answers");
  }
}

void PackagerOutput::send_event(Bytes& event) {
  PipelineStats::add(stats().events_cut, 1);
  const auto size = event.size();
  const auto sent = channels_.events_tx.try_send(event);
  if (sent == SendResult::Sent) {
    if (refused_.active()) end_refused(refused_.end_if_quiet());
    return;
  }
  // Only a full queue with no output set counts as a no-output loss; an event refused because the
  // receivers are gone goes to `events_dropped` whatever `output_set` says. Each lost event lands
  // in exactly one of the two pairs of counters.
  if (sent == SendResult::Full && !stats().output_set.load(std::memory_order_relaxed)) {
    PipelineStats::add(stats().no_output_events_dropped, 1);
    PipelineStats::add(stats().no_output_event_bytes_dropped, size);
  } else {
    PipelineStats::add(stats().events_dropped, 1);
    PipelineStats::add(stats().event_bytes_dropped, size);
  }
  if (sent == SendResult::Full && refused_.add(size)) {
    TARN_WARN(kTarget, &span_,
              "Event queue to the storage writer is full (no output set, or the disk is "
              "slower than the board); dropping whole events");
  }
}

// Must follow a cutting pass, so that what is left is known to have no stop word ending it.
// Exactly 32 MiB (33554432 bytes) is still kept; one byte more drops the whole buffer.
void PackagerOutput::limit(PackageBuffer& buffer) {
  if (buffer.size() <= kMaxUnterminatedBytes) return;
  const auto dropped = buffer.drop_all();
  PipelineStats::add(stats().unterminated_bytes_dropped, dropped);
  if (unterminated_.add(dropped)) {
    TARN_WARN(kTarget, &span_,
              fmt::format("No stop word in {} bytes of board data; dropping them. The event "
                          "stop word is {:?}: check that it is the one the board ends its "
                          "events with (PUT /server/data-format)",
                          dropped, encode_hex(config_.event_stop_word)));
  }
}

void PackagerOutput::end_refused(std::optional<DropEpisode::Totals> lost) {
  if (!lost) return;
  TARN_WARN(kTarget, &span_,
            fmt::format("Event queue to the storage writer has room again; {} events ({} "
                        "bytes) were dropped",
                        lost->items, lost->bytes));
}

void PackagerOutput::end_answers_refused(std::optional<DropEpisode::Totals> lost) {
  if (!lost) return;
  TARN_WARN(kTarget, &span_,
            fmt::format("Answer queue to the answer worker has room again; {} answers ({} "
                        "bytes) were dropped",
                        lost->items, lost->bytes));
}

void PackagerOutput::end_unterminated() {
  if (!unterminated_.active()) return;
  const auto lost = unterminated_.end();
  TARN_WARN(kTarget, &span_,
            fmt::format("Stop word found again; {} bytes of board data without a stop word "
                        "were dropped",
                        lost.bytes));
}

asio::awaitable<void> run_packager_loop(const PackagerConfig& config,
                                        const PackagerChannels& channels, const log::Span& span,
                                        PackagerSteps& steps) {
  auto executor = co_await asio::this_coro::executor;
  // The shared buffer outlives an aborted loop, so the next task can go on with its uncut bytes; a
  // private one goes with this frame.
  const auto held = channels.held ? channels.held : std::make_shared<PackageBuffer>();
  PackageBuffer& buffer = *held;
  PackagerOutput out(config, channels, span);
  // Declared after `out`, so it is destroyed first: the variant's last packages still find a live
  // output, whose destructor then closes the open episodes.
  FinishOnExit finish(steps, out);
  // Set when a stream ends while the board is sending (cut off inside an event, or with data
  // arriving until just before): the new stream then most likely begins inside an event, and
  // its first event is a tail.
  bool resync = false;
  std::optional<std::chrono::steady_clock::time_point> last_data;
  // The cheapest answer is its stop word alone: a pass copies out no more answers than the
  // answer queue's room could take of those (and one, which an empty queue always takes).
  // The others are dropped at the cut instead of copied first: a stream dense with answer
  // stop words would otherwise hold millions of them at once.
  const std::size_t cheapest_answer = channels.answers_tx.cost_of(config.answer_stop_word);
  // With room for 1000 and a cheapest answer costing 66, the limit is 1000 / 66 + 1 = 16. A cost
  // of zero would divide by zero, so it means no limit.
  auto answer_limit = [&]() -> std::size_t {
    if (cheapest_answer == 0) return std::numeric_limits<std::size_t>::max();
    return channels.answers_tx.room() / cheapest_answer + 1;
  };
  auto cut_pass = [&] {
    auto packages = buffer.cut(config, answer_limit());
    out.cut_found(packages);
    out.drop_answers_over(packages);
    // `resync` stays set over passes that cut no event, and the first event found clears it. The
    // tail is removed before the variant sees it, so it is not counted in `events_cut`; the
    // answers of the pass are untouched.
    if (resync && !packages.events.empty()) {
      resync = false;
      const auto tail = packages.events.front().size();
      packages.events.erase(packages.events.begin());
      PipelineStats::add(out.stats().restart_bytes_dropped, tail);
      TARN_WARN(kTarget, &span,
                fmt::format("The new board stream began inside an event; its first {} bytes, up "
                            "to the first event stop word, were discarded",
                            tail));
    }
    steps.pass(packages, out);
  };
  // The old stream's last packages go out; its unfinished one is dropped, never joined.
  auto new_stream = [&] {
    // The order matters: complete packages are cut first, then the variant hands on what it holds,
    // and only the bytes left after that are dropped.
    if (!buffer.empty()) cut_pass();
    steps.finish(out);
    // With the last data 400 ms ago the new stream's first event is discarded; with 1500 ms it is
    // kept, unless old bytes are still held, which sets `resync` below. Before any data it is
    // false.
    resync = last_data && std::chrono::steady_clock::now() - *last_data < kStreamingGap;
    if (const auto dropped = buffer.drop_all(); dropped > 0) {
      resync = true;
      PipelineStats::add(out.stats().restart_bytes_dropped, dropped);
      TARN_WARN(kTarget, &span,
                fmt::format("A new board stream began; {} bytes of the old stream that no stop "
                            "word ended were discarded",
                            dropped));
    }
  };
  for (;;) {
    if (channels.data_rx.senders_gone()) {
      // Whatever the closed channel still queues is the end of the stream: cut it too.
      std::vector<Bytes> rest;
      // This takes the whole queue at once, and stream markers in it still separate old bytes from
      // new ones.
      channels.data_rx.try_receive_all(rest);
      for (const auto& chunk : rest) {
        if (chunk.empty()) {
          new_stream();
        } else {
          buffer.append(chunk);
        }
      }
      if (!buffer.empty()) cut_pass();
      // Called here so that the held packages go out before the stop line is logged; the exit
      // guard calls it again on return and finds nothing held.
      steps.finish(out);
      steps.log_stopped(span);
      co_return;
    }
    // One yield per round keeps a busy stream from starving other tasks on this thread.
    if (steps.yields()) co_await asio::post(executor, asio::use_awaitable);
    // TimedOut and Closed need no branch of their own: the round goes on with the bytes held, and
    // after Closed the check at the top of the next round ends the loop.
    const auto waited = co_await await_data(channels.data_rx, kPackagerWaitLimit, buffer, &span);
    steps.after_wait(out);
    if (waited == DataWait::NewStream) {
      new_stream();
      continue;
    }
    if (waited == DataWait::Data) last_data = std::chrono::steady_clock::now();
    if (!buffer.empty()) {
      cut_pass();
      out.limit(buffer);
    }
  }
}

void PackageBuffer::append(const Bytes& chunk) {
  bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
}

std::size_t PackageBuffer::drop_all() {
  const auto dropped = bytes_.size();
  // Swapping with an empty temporary frees the memory, which `clear` would keep allocated. The
  // hint must go back to zero with it, or it would point past the end of the new bytes.
  Bytes().swap(bytes_);
  scan_hint_ = 0;
  return dropped;
}

Packages PackageBuffer::cut(const PackagerConfig& config, std::size_t max_answers) {
  auto packages = cut_packages(bytes_, config.event_stop_word, config.answer_stop_word, scan_hint_,
                               max_answers);
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(packages.consumed));
  // What remains has just been searched: if 60 of 100 bytes were consumed, 40 stay and the hint
  // becomes 40, so the next pass can concentrate on what is appended after them.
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
  if (first->empty()) co_return DataWait::NewStream;
  buffer.append(*first);
  // The size is checked before each take, so the last chunk may carry the total past 4 MiB; chunks
  // are never split.
  for (std::size_t taken = first->size(); taken < kPackagerIntakeBytes;) {
    auto next = data_rx.try_receive();
    if (!next) break;
    // The marker is used up here, while the chunks behind it stay queued for the next call.
    if (next->empty()) co_return DataWait::NewStream;
    buffer.append(*next);
    taken += next->size();
  }
  co_return DataWait::Data;
}

}  // namespace tarn
