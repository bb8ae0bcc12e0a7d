#include "workers/connection_reader.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "workers/link_readers.h"
#include "workers/link_watch.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::connection";
constexpr auto kPauseAfterReceiveError = std::chrono::milliseconds(10);

enum class Verdict { Continue, End };

// Errors after which the board's host is known not to listen: the link counts as lost until
// the board's data arrives again. Others (no buffer space, say) are only counted.
bool says_board_away(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::connection_refused || ec == errc::host_unreachable ||
         ec == errc::network_unreachable || ec == errc::network_down || ec.value() == EHOSTDOWN;
}

void receive_failed(LinkWatch& watch, const boost::system::error_code& ec) {
  watch.error(
      fmt::format("Error receiving data from the socket; aborting. Error: {}", ec.message()),
      says_board_away(ec) ? ec.message() : std::string());
}

// Forwards the datagrams of one batch in order, all of them: they have left the socket, so
// stopping in the middle would lose the rest and leave a hole inside the stream. Datagrams
// too short to carry data are skipped (and counted by `watch` when given). False when the
// board-data channel is closed.
bool forward_datagrams(const DatagramBatch& batch, BoardFeed& from_board_tx, LinkWatch* watch,
                       const log::Span* span) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto datagram = batch[i];
    if (datagram.size() <= kDatagramHeaderBytes) {
      if (watch) {
        watch->malformed(datagram.empty()
                             ? "Error receiving data from the socket; aborting..."
                             : "Return package is malformed, check IP address and/or firmware.");
      }
      continue;
    }
    if (watch) watch->data();
    if (!from_board_tx.forward(Bytes(datagram.begin() + kDatagramHeaderBytes, datagram.end()),
                               span)) {
      TARN_DEBUG(kTarget, span, "Output channel dropped; aborting...");
      return false;
    }
  }
  return true;
}

// A batch forwarded by a running reader; End when the reader must stop.
Verdict forward_batch(const DatagramBatch& batch, BoardFeed& from_board_tx,
                      const KeepAliveReceiver& keep_alive, LinkWatch& watch,
                      const log::Span& span) {
  if (!forward_datagrams(batch, from_board_tx, &watch, &span)) return Verdict::End;
  if (keep_alive.senders_gone()) {
    TARN_DEBUG(kTarget, &span, "Received disconnect request; aborting...");
    return Verdict::End;
  }
  return Verdict::Continue;
}

// A UDP reader ends only when it is cancelled or its channels close: a board that is not up
// yet, or is being power-cycled, makes its host refuse the datagrams sent to it, and the
// board's data must be taken as soon as it streams again.
asio::awaitable<void> run_udp_reader(const UdpConnection& udp, BoardFeed& from_board_tx,
                                     const KeepAliveReceiver& keep_alive, LinkWatch& watch,
                                     const log::Span& span) {
  DatagramBatch batch(kReaderBatchDatagrams);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    const auto waited = co_await udp.wait_readable();
    if (waited == asio::error::operation_aborted) co_return;  // cancelled by the worker
    bool failed = static_cast<bool>(waited);
    if (failed) receive_failed(watch, waited);
    // Drain what is queued; a full batch means more may be waiting.
    while (!failed) {
      auto received = udp.receive_batch(batch);
      if (!received) {
        receive_failed(watch, received.error());
        failed = true;
        break;
      }
      if (forward_batch(batch, from_board_tx, keep_alive, watch, span) == Verdict::End) co_return;
      if (*received < batch.capacity()) break;
      // Let other tasks on this thread run while the board keeps the socket full.
      co_await asio::post(executor, asio::use_awaitable);
    }
    if (keep_alive.senders_gone() || from_board_tx.sender().is_closed()) {
      TARN_DEBUG(kTarget, &span, "Received disconnect request; aborting...");
      co_return;
    }
    if (failed) {
      // An error that the socket keeps reporting must not turn into a busy loop.
      pause.expires_after(kPauseAfterReceiveError);
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
    }
  }
}

std::string describe_sender(const BytesSender& tx) {
  return tx.is_closed() ? "Sender { closed }" : "Sender { open }";
}

std::string describe_keep_alive(const KeepAliveReceiver& rx) {
  return rx.senders_gone() ? "Receiver { closed }" : "Receiver { open }";
}

}  // namespace

std::size_t drain_udp_link(const Connection& connection, BoardFeed from_board_tx) {
  const auto* udp = connection.as<UdpConnection>();
  if (!udp) return 0;
  DatagramBatch batch(kReaderBatchDatagrams);
  std::size_t forwarded = 0;
  for (std::size_t round = 0; round < kDrainBatchesMax; ++round) {
    auto received = udp->receive_batch(batch);
    if (!received || !forward_datagrams(batch, from_board_tx, nullptr, nullptr)) break;
    forwarded += *received;
    if (*received < batch.capacity()) break;
  }
  return forwarded;
}

asio::awaitable<void> run_reader_impl(Connection connection, BoardFeed from_board_tx,
                                      KeepAliveReceiver keep_alive) {
  log::Span span(log::Level::Info, kTarget, "run_reader_impl",
                 {log::Field{"connection", connection.debug()},
                  log::Field{"from_board_tx", describe_sender(from_board_tx.sender())},
                  log::Field{"keep_alive", describe_keep_alive(keep_alive)}});
  TARN_DEBUG(kTarget, &span, "Running connection reader");
  LinkWatch watch(connection.health(), from_board_tx.stats(), span);
  const Connection::Link& link = connection.link();
  if (const auto* udp = std::get_if<UdpConnection>(&link)) {
    co_await run_udp_reader(*udp, from_board_tx, keep_alive, watch, span);
  } else if (const auto* serial = std::get_if<SerialConnection>(&link)) {
    co_await run_serial_reader(*serial, from_board_tx, keep_alive, watch, span);
  } else if (const auto* d2xx = std::get_if<D2xxConnection>(&link)) {
    co_await run_device_reader(*d2xx, from_board_tx, keep_alive, watch, span);
  } else if (const auto* d3xx = std::get_if<D3xxConnection>(&link)) {
    co_await run_device_reader(*d3xx, from_board_tx, keep_alive, watch, span);
  }
}

}  // namespace tarn
