// The reader loop of the D2XX and D3XX links: a thread of its own blocks in the device's
// read while the reader task waits for that thread to end.
#include <array>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "workers/link_readers.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::connection";

// Bytes asked of the device per read.
constexpr std::size_t kDeviceReadBytes = 16384;
// A device whose read fails at once while it is still there (or with no library) is asked
// again after this pause instead of in a tight loop.
constexpr auto kPauseAfterReadError = std::chrono::milliseconds(10);
// Empty reads in a row after which the reader rests between reads, and the length of a rest.
constexpr int kQuietReadsBeforeRest = 2;
constexpr auto kQuietRest = std::chrono::milliseconds(100);
// How long after a command the reader keeps reading without rests: a board's answer comes
// within it, and a register read waits 50 ms per command for its answer.
constexpr auto kAnswerWindow = std::chrono::milliseconds(200);

// What a device read gave that the board did not mean as data: D3XX bridges send the two
// bytes FA CE alone when they have nothing to say.
bool is_idle_marker(const D2xxConnection&, std::span<const std::uint8_t>) { return false; }
bool is_idle_marker(const D3xxConnection&, std::span<const std::uint8_t> chunk) {
  return chunk.size() == 2 && chunk[0] == 0xFA && chunk[1] == 0xCE;
}

// Reopens a device that has gone, resting between attempts without the device lock; false
// when the reader must end instead.
template <class Link>
bool reopen_device(const Link& link, BoardFeed& feed, const KeepAliveReceiver& keep_alive,
                   LinkWatch& watch, std::string reason) {
  watch.lost(std::move(reason));
  for (;;) {
    (void)keep_alive.receive_for(watch.next_wait());  // ends early once the keep-alive closes
    if (keep_alive.senders_gone() || feed.sender().is_closed()) return false;
    watch.attempt();
    auto opened = link.reopen();
    if (opened) {
      watch.reopened();
      return true;
    }
    watch.attempt_failed(opened.error());
  }
}

template <class Link>
void device_loop(const Link& link, BoardFeed& feed, const KeepAliveReceiver& keep_alive,
                 LinkWatch& watch, const log::Span& span) {
  std::vector<std::uint8_t> buffer(kDeviceReadBytes);
  int quiet_reads = 0;
  std::uint64_t sends_seen = link.sends();
  auto last_send = std::chrono::steady_clock::now();
  for (;;) {
    if (keep_alive.senders_gone() || feed.sender().is_closed()) {
      TARN_DEBUG(kTarget, &span, "Received disconnect request; aborting...");
      return;
    }
    const std::uint64_t sends_before = link.sends();
    if (sends_before != sends_seen) {
      sends_seen = sends_before;
      last_send = std::chrono::steady_clock::now();
    }
    auto got = link.recv(buffer);
    if (!got) {
      if (got.error().gone) {
        if (!reopen_device(link, feed, keep_alive, watch, std::move(got.error().reason))) {
          TARN_DEBUG(kTarget, &span, "Received disconnect request; aborting...");
          return;
        }
        continue;
      }
      watch.error(fmt::format("Error reading from the device: {}", got.error().reason));
      std::this_thread::sleep_for(kPauseAfterReadError);
      continue;
    }
    if (*got == 0) {
      // A quiet board: rest between reads, without the device lock, so that commands go
      // out at once and an idle link costs little; a command ends the rest, and no rest
      // starts while an answer to a recent command may still be on its way. The device
      // keeps what arrives meanwhile.
      const bool answer_due = std::chrono::steady_clock::now() - last_send < kAnswerWindow;
      if (++quiet_reads >= kQuietReadsBeforeRest && !answer_due) {
        link.rest(sends_before, kQuietRest);
      }
      continue;
    }
    quiet_reads = 0;
    watch.data();
    const std::span<const std::uint8_t> chunk(buffer.data(), *got);
    if (is_idle_marker(link, chunk)) continue;
    if (!feed.forward(Bytes(chunk.begin(), chunk.end()), &span)) {
      TARN_DEBUG(kTarget, &span, "Output channel dropped; aborting...");
      return;
    }
  }
}

// Completes when `done` closes; the worker's cancellation does not reach this wait, so the
// loop's thread never outlives the frame it borrows from.
asio::awaitable<void> wait_closed(Receiver<KeepAlive> done) {
  for (;;) {
    auto got = co_await done.receive();
    if (!got) co_return;
  }
}

template <class Link>
asio::awaitable<void> run_device_loop(const Link& link, BoardFeed& feed,
                                      const KeepAliveReceiver& keep_alive, LinkWatch& watch,
                                      const log::Span& span) {
  auto [done_tx, done_rx] = make_channel<KeepAlive>();
  std::thread thread([&link, &feed, &keep_alive, &watch, &span, tx = std::move(done_tx)]() mutable {
    device_loop(link, feed, keep_alive, watch, span);
    { auto closing = std::move(tx); }
  });
  struct DetachIfAbandoned {
    std::thread& t;
    ~DetachIfAbandoned() {
      if (t.joinable()) t.detach();
    }
  } guard{thread};
  auto executor = co_await asio::this_coro::executor;
  auto waiting = wait_closed(std::move(done_rx));
  co_await asio::co_spawn(
      executor, std::move(waiting),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  thread.join();
}

}  // namespace

asio::awaitable<void> run_device_reader(const D2xxConnection& device, BoardFeed& feed,
                                        const KeepAliveReceiver& keep_alive, LinkWatch& watch,
                                        const log::Span& span) {
  co_await run_device_loop(device, feed, keep_alive, watch, span);
}

asio::awaitable<void> run_device_reader(const D3xxConnection& device, BoardFeed& feed,
                                        const KeepAliveReceiver& keep_alive, LinkWatch& watch,
                                        const log::Span& span) {
  co_await run_device_loop(device, feed, keep_alive, watch, span);
}

}  // namespace tarn
