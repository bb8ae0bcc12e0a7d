// The reader loop of the serial link: waits on the port's descriptor, then takes what has
// arrived without waiting.
#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "workers/link_readers.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::connection";
constexpr std::size_t kSerialReadBytes = 16384;
// A port that keeps reporting an error (a USB adapter pulled out, the far end of a
// pseudo-terminal closed) is looked at again after this pause instead of in a tight loop.
constexpr auto kPauseAfterReadError = std::chrono::milliseconds(100);

}  // namespace

asio::awaitable<void> run_serial_reader(const SerialConnection& serial, BoardFeed& feed,
                                        const KeepAliveReceiver& keep_alive,
                                        const log::Span& span) {
  std::vector<std::uint8_t> buffer(kSerialReadBytes);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    const auto waited = co_await serial.wait_readable();
    if (waited == asio::error::operation_aborted) co_return;  // cancelled by the worker
    bool failed = static_cast<bool>(waited);
    // Drain what is there: a full buffer means more may be waiting.
    while (!failed) {
      auto got = serial.read_some(buffer);
      if (!got) {
        failed = got.error() != asio::error::would_block && got.error() != asio::error::try_again;
        break;
      }
      if (*got == 0) {
        failed = true;  // end of file: the far end has gone
        break;
      }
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
    if (failed) {
      // Read errors are not the end of the link; wait a little before looking again.
      pause.expires_after(kPauseAfterReadError);
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
    }
  }
}

}  // namespace tarn
