// The reader loop of the serial link: waits on the port's descriptor, then takes what has
// arrived without waiting; a port that has gone is released and opened again.
#include <chrono>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "workers/link_readers.h"
#include "workers/port_watch.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::connection";
constexpr std::size_t kSerialReadBytes = 16384;

// Rests until the next reopen attempt is due, the port's name may be back, or the
// keep-alive closes (true: go on).
asio::awaitable<bool> rest_before_reopen(std::chrono::milliseconds wait, PortWatch& watch,
                                         const KeepAliveReceiver& keep_alive, BoardFeed& feed) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (keep_alive.receive_until(std::chrono::steady_clock::now() + wait) ||
                  watch.changed());
  co_return !keep_alive.senders_gone() && !feed.sender().is_closed();
}

// Reopens a port that has gone; false when the reader must end instead.
asio::awaitable<bool> reopen_port(const SerialConnection& serial, BoardFeed& feed,
                                  const KeepAliveReceiver& keep_alive, LinkWatch& watch,
                                  std::string reason) {
  serial.release_port();
  watch.lost(std::move(reason));
  PortWatch port_watch(co_await asio::this_coro::executor, serial.port());
  for (;;) {
    const bool go_on = co_await rest_before_reopen(watch.next_wait(), port_watch, keep_alive, feed);
    if (!go_on) co_return false;
    watch.attempt();
    auto opened = serial.reopen();
    if (opened) {
      watch.reopened();
      co_return true;
    }
    watch.attempt_failed(opened.error());
  }
}

}  // namespace

asio::awaitable<void> run_serial_reader(const SerialConnection& serial, BoardFeed& feed,
                                        const KeepAliveReceiver& keep_alive, LinkWatch& watch,
                                        const log::Span& span) {
  std::vector<std::uint8_t> buffer(kSerialReadBytes);
  // A port just opened may hold bytes already, and readiness is only told when it changes:
  // read before the first wait.
  bool read_first = true;
  for (;;) {
    boost::system::error_code waited;
    if (!read_first) waited = co_await serial.wait_readable();
    read_first = false;
    if (waited == asio::error::operation_aborted) co_return;  // cancelled by the worker
    // Why the port is gone, when it is: a failed wait or read (EIO once a USB adapter is
    // pulled out or the far end of a pseudo-terminal closes), or its end of file.
    std::string gone = waited ? fmt::format("{}: {}", serial.port(), waited.message()) : "";
    // Drain what is there: a full buffer means more may be waiting.
    while (gone.empty()) {
      auto got = serial.read_some(buffer);
      if (!got) {
        if (got.error() != asio::error::would_block && got.error() != asio::error::try_again) {
          gone = fmt::format("{}: {}", serial.port(), got.error().message());
        }
        break;
      }
      if (*got == 0) {
        gone = fmt::format("{}: the port hung up", serial.port());
        break;
      }
      watch.data();
      if (!feed.forward(Bytes(buffer.begin(), buffer.begin() + *got), &span)) {
        TARN_DEBUG(kTarget, &span, "Output channel dropped; aborting...");
        co_return;
      }
      if (*got < buffer.size()) break;
    }
    if (keep_alive.senders_gone() || feed.sender().is_closed()) {
      TARN_DEBUG(kTarget, &span, "Received disconnect request; aborting...");
      co_return;
    }
    if (!gone.empty()) {
      const bool reopened = co_await reopen_port(serial, feed, keep_alive, watch, std::move(gone));
      if (!reopened) {
        TARN_DEBUG(kTarget, &span, "Received disconnect request; aborting...");
        co_return;
      }
      read_first = true;
    }
  }
}

}  // namespace tarn
