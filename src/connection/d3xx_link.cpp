/*
 * Drives one FT60x device through the d3xx wrappers. Both ways of opening go through open_device,
 * which makes a single attempt and returns a Shared that already owns the handle; the timed
 * variant repeats it with growing waits. Copies then share that handle, its lock, the send signal
 * and the pipe limits last accepted. Transfers hold the lock for one call plus, on failure, the
 * abort of the pipe. reopen swaps the handle inside Shared, so existing copies carry on without
 * being replaced.
 */
#include "connection/d3xx_link.h"

#include <atomic>
#include <limits>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.h"
#include "connection/device_lock.h"
#include "connection/ftdi/d3xx_library.h"
#include "connection/send_signal.h"
#include "logging/log.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnserve::connection";
// Pipe limits applied when the device opens: the reader holds the device lock for one read,
// so the read limit bounds how long a command waits (the library's own default is seconds).
constexpr std::chrono::milliseconds kOpenTimeout{5};
// Step of the waits between open attempts: the n-th wait lasts n steps.
constexpr std::chrono::milliseconds kRetryStep{30};

// Logs the kind's text in the `error` field and hands the kind back, so a caller can log and
// return in one expression.
ConnectionError failed(const log::Span& span, ConnectionError kind) {
  TARN_ERROR(kTarget, &span, "", log::field("error", message(kind)));
  return kind;
}

std::string duration_text(std::chrono::milliseconds d) { return fmt::format("{}ms", d.count()); }

}  // namespace

// What every copy of one open device shares; the last copy closes the device. The handle
// changes only when the reader opens a vanished device again, under the device lock; the
// pipe limits are kept so that a reopened device gets them back.
struct D3xxConnection::Shared {
  explicit Shared(d3xx::Handle h) : handle(h) {}
  // Runs when no copy is left, so it needs no lock. A null handle means a reopen closed the old
  // device without getting a new one.
  ~Shared() {
    if (handle != nullptr) (void)d3xx::close_device(handle);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  DeviceLock device;
  SendSignal sent;
  // Read and replaced only under `device`; null while reopen is between the old device and the new
  // one.
  d3xx::Handle handle;
  std::atomic<std::uint32_t> read_ms{static_cast<std::uint32_t>(kOpenTimeout.count())};
  std::atomic<std::uint32_t> write_ms{static_cast<std::uint32_t>(kOpenTimeout.count())};
};

namespace {

using Shared = D3xxConnection::Shared;

tl::expected<void, ConnectionError> apply_timeouts(Shared& s, std::chrono::milliseconds read,
                                                   std::chrono::milliseconds write,
                                                   const log::Span* parent) {
  log::Span span(
      log::Level::Info, kTarget, "set_timeouts",
      {log::field("read", duration_text(read)), log::field("write", duration_text(write))}, parent);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Keeps the casts below exact: 4,294,967,296 would otherwise become 0, and -1 would become
  // 4,294,967,295.
  const auto fits = [](std::chrono::milliseconds d) { return d.count() >= 0 && d.count() <= kMax; };
  if (!fits(read) || !fits(write)) {
    return tl::unexpected(failed(span, ConnectionError::ConfigurationFailed));
  }
  std::lock_guard lock(s.device);
  // The library takes one pipe at a time, and a refused read limit skips the write pipe.
  if (!d3xx::set_pipe_timeout(s.handle, d3xx::kReadPipe,
                              static_cast<std::uint32_t>(read.count())) ||
      !d3xx::set_pipe_timeout(s.handle, d3xx::kWritePipe,
                              static_cast<std::uint32_t>(write.count()))) {
    return tl::unexpected(failed(span, ConnectionError::ConfigurationFailed));
  }
  // Stored only after both pipes took their limits, because reopen applies the two cells as a
  // pair.
  s.read_ms.store(static_cast<std::uint32_t>(read.count()));
  s.write_ms.store(static_cast<std::uint32_t>(write.count()));
  return {};
}

// One open attempt in the span `new`, under `parent`.
tl::expected<std::shared_ptr<Shared>, ConnectionError> open_device(const std::string& serial_number,
                                                                   const log::Span* parent) {
  log::Span span(log::Level::Info, kTarget, "new", {log::field("_serial", serial_number)}, parent);
  // Checked before the library is asked to open anything. Two records are logged: the reason in
  // words, then the error kind from failed.
  if (!d3xx::can_open_by_serial()) {
    TARN_ERROR(kTarget, &span, "D3XX connections are only supported on Windows");
    return tl::unexpected(failed(span, ConnectionError::ConnectionFailed));
  }
  auto handle = d3xx::create_by_serial(serial_number);
  if (!handle) return tl::unexpected(failed(span, ConnectionError::ConnectionFailed));
  // From here Shared owns the handle, so returning early on a refused limit closes the device.
  auto shared = std::make_shared<Shared>(*handle);
  if (auto set = apply_timeouts(*shared, kOpenTimeout, kOpenTimeout, &span); !set) {
    return tl::unexpected(failed(span, set.error()));
  }
  return shared;
}

}  // namespace

tl::expected<D3xxConnection, ConnectionError> D3xxConnection::open(std::string serial_number) {
  auto shared = open_device(serial_number, nullptr);
  // No logging here, since open_device has recorded the failure in its own span.
  if (!shared) return tl::unexpected(shared.error());
  return D3xxConnection(std::move(serial_number), std::move(*shared));
}

asio::awaitable<tl::expected<D3xxConnection, ConnectionError>> D3xxConnection::open_with_timeout(
    std::string serial_number, std::chrono::milliseconds limit) {
  log::Span span(
      log::Level::Info, kTarget, "new_with_timeout",
      {log::field("serial", serial_number), log::field("timeout", duration_text(limit))});
  using Result = tl::expected<D3xxConnection, ConnectionError>;
  auto first = open_device(serial_number, &span);
  if (first) co_return Result(D3xxConnection(std::move(serial_number), std::move(*first)));
  // Kept for the final report. Later attempts may fail in other ways, and each logs its own error
  // under this span.
  const ConnectionError first_error = first.error();

  // The limit starts counting after the first attempt, so that attempt is made even with a limit
  // of 0, in which case the loop does not run.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (int n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
    // Waits grow by one step each time: 30, 60, then 90 ms. Leaving out the time the attempts
    // take, they fall at 0, 30, 90 and 180 ms.
    const auto wake = std::chrono::steady_clock::now() + kRetryStep * n;
    // A wait that would reach the deadline is cut to it and ends the loop without another attempt.
    // With a limit of 100 ms, attempts come at 0, 30 and 90; the next wait would end at 180, so it
    // stops at 100 and the call fails.
    const bool last_wait = wake >= deadline;
    timer.expires_at(last_wait ? deadline : wake);
    boost::system::error_code ec;
    // Delivers a timer error in `ec` rather than as an exception, so a cancelled wait still
    // reaches the failure report below.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer.async_wait(token);
    if (ec || last_wait) break;  // cancelled, or the limit passed while waiting
    auto again = open_device(serial_number, &span);
    if (again) co_return Result(D3xxConnection(std::move(serial_number), std::move(*again)));
  }
  co_return Result(tl::unexpected(failed(span, first_error)));
}

tl::expected<void, ConnectionError> D3xxConnection::set_timeouts(
    std::chrono::milliseconds read, std::chrono::milliseconds write) const {
  return apply_timeouts(*shared_, read, write, nullptr);
}

asio::awaitable<tl::expected<std::size_t, ConnectionError>> D3xxConnection::send(
    std::span<const std::uint8_t> bytes) const {
  tl::expected<std::size_t, ConnectionError> result;
  {
    // The lock covers the write and the abort together, so no other call can meet the stalled
    // pipe. It is released before notify wakes the reader, and nothing is awaited while it is
    // held.
    std::lock_guard lock(shared_->device);
    auto written = d3xx::write_pipe(shared_->handle, d3xx::kWritePipe, bytes);
    if (written) {
      result = *written;
    } else {
      // A failed transfer leaves the pipe stalled until it is aborted.
      (void)d3xx::abort_pipe(shared_->handle, d3xx::kWritePipe);
      result = tl::unexpected(ConnectionError::Timeout);
    }
  }
  // Signalled after failed writes too, so sends() counts attempts.
  shared_->sent.notify();
  co_return result;
}

std::uint64_t D3xxConnection::sends() const { return shared_->sent.sends(); }

// `seen` should come from sends() before the empty read, so that a send arriving in between ends
// the rest at once.
void D3xxConnection::rest(std::uint64_t seen, std::chrono::milliseconds limit) const {
  shared_->sent.wait_after(seen, limit);
}

tl::expected<std::size_t, ReadFailure> D3xxConnection::recv(std::span<std::uint8_t> buffer) const {
  std::lock_guard lock(shared_->device);
  auto got = d3xx::read_pipe(shared_->handle, d3xx::kReadPipe, buffer);
  // The abort happens under the same lock as the read, before another copy can use the device. Its
  // own result is dropped; the reader gets the error of the read.
  if (!got) {
    (void)d3xx::abort_pipe(shared_->handle, d3xx::kReadPipe);
    return tl::unexpected(
        ReadFailure{ftdi::gone(got.error()),
                    fmt::format("{}: {}", serial_number_, ftdi::message(got.error()))});
  }
  return *got;
}

tl::expected<void, std::string> D3xxConnection::reopen() const {
  Shared& s = *shared_;
  {
    // The dead handle is closed and cleared under the lock, which is then released so that other
    // copies are not held up during the open. If a later step fails, the handle stays null and a
    // further reopen skips this close.
    std::lock_guard lock(s.device);
    if (s.handle != nullptr) (void)d3xx::close_device(s.handle);
    s.handle = nullptr;
  }
  if (!d3xx::can_open_by_serial()) {
    return tl::unexpected(
        fmt::format("{}: D3XX connections are only supported on Windows", serial_number_));
  }
  auto handle = d3xx::create_by_serial(serial_number_);
  if (!handle)
    return tl::unexpected(fmt::format("{}: {}", serial_number_, ftdi::message(handle.error())));
  // Works on the new handle directly, as apply_timeouts would log a span and use s.handle, which
  // is still null. The handle is not shared yet, so no lock is needed.
  auto configured =
      d3xx::set_pipe_timeout(*handle, d3xx::kReadPipe, s.read_ms.load()).and_then([&] {
        return d3xx::set_pipe_timeout(*handle, d3xx::kWritePipe, s.write_ms.load());
      });
  if (!configured) {
    (void)d3xx::close_device(*handle);
    return tl::unexpected(fmt::format("{}: the pipe limits were refused: {}", serial_number_,
                                      ftdi::message(configured.error())));
  }
  // Other copies get the handle only now, with both limits already in place.
  std::lock_guard lock(s.device);
  s.handle = *handle;
  return {};
}

tl::expected<D3xxConnectionInfo, ConnectionError> D3xxConnection::info() const {
  log::Span span(log::Level::Info, kTarget, "info");
  // Held over the listing and the search, so a reopen cannot swap the handle being compared.
  std::lock_guard lock(shared_->device);
  auto records = d3xx::device_info_list();
  if (!records) return tl::unexpected(failed(span, ConnectionError::Other));
  for (std::uint32_t i = 0; i < records->size(); ++i) {
    // The device is recognised by its open handle, not its serial number. The record's position in
    // the list is the index the detail call takes.
    if ((*records)[i].handle != shared_->handle) continue;
    auto detail = d3xx::device_info_detail(i);
    if (!detail) return tl::unexpected(failed(span, ConnectionError::Other));
    // A description that is no text is shown as none rather than garbled.
    std::string description =
        is_valid_utf8(detail->description) ? std::move(detail->description) : std::string();
    return D3xxConnectionInfo{serial_number_, std::move(description)};
  }
  // Reached when the list is empty or no record carries this handle.
  return tl::unexpected(failed(span, ConnectionError::Other));
}

}  // namespace tarn
