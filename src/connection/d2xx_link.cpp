/*
 * Drives one FTDI device through the d2xx wrappers: open, settings, transfers and reopening.
 * Copies of a connection point at one Shared, which holds the handle, its lock, the send signal
 * and the settings last accepted. open and the public setters share the apply_ functions, which
 * lock, call the library and store the new value only after it was accepted. reopen replays those
 * stored values onto a fresh handle, so a setting changed without updating its cell would be lost
 * when the device comes back.
 */
#include "connection/d2xx_link.h"

#include <atomic>
#include <limits>
#include <mutex>

#include "connection/device_lock.h"
#include "connection/ftdi/d2xx_library.h"
#include "connection/send_signal.h"
#include "logging/log.h"

namespace tarn {

namespace {

constexpr std::string_view kTarget = "tarnserve::connection";
// Used as both the read and the write limit while opening. It also seeds the cells in Shared, so
// they hold a valid limit from the start.
constexpr std::chrono::milliseconds kOpenTimeout{5};

// The ERROR record of a failed operation, inside its span.
ConnectionError failed(const log::Span& span, ConnectionError kind) {
  // The message is empty on purpose: the kind's text travels in the `error` field. Returning the
  // kind lets a caller log and build its error in one expression.
  TARN_ERROR(kTarget, &span, "", log::field("error", message(kind)));
  return kind;
}

std::string duration_text(std::chrono::milliseconds d) { return fmt::format("{}ms", d.count()); }

}  // namespace

// What every copy of one open device shares; the last copy closes the device. The handle
// changes only when the reader opens a vanished device again, under the device lock; the
// time limits are kept so that a reopened device gets them back.
struct D2xxConnection::Shared {
  Shared(d2xx::Handle h, std::uint32_t baud) : handle(h), baud_rate(baud) {}
  // No lock is taken, because the last owner is gone and no other thread can reach the handle. The
  // handle is null when a reopen closed the old device and did not get a new one.
  ~Shared() {
    if (handle != nullptr) (void)d2xx::close_device(handle);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Read and replaced only under `device`. It is null from the moment reopen closes the old device
  // until a new one is fully configured.
  d2xx::Handle handle;
  DeviceLock device;
  SendSignal sent;
  // These cells are atomic so that the getters can read them without the device lock, and so
  // without waiting for a read in progress. They are written while the lock is held, which keeps
  // them in the order of the device calls.
  std::atomic<std::uint32_t> baud_rate;
  std::atomic<bool> rts_cts{false};
  std::atomic<std::uint32_t> read_ms{static_cast<std::uint32_t>(kOpenTimeout.count())};
  std::atomic<std::uint32_t> write_ms{static_cast<std::uint32_t>(kOpenTimeout.count())};
};

namespace {

// The setting operations, each in its span under `parent` (the span of `new` while opening).
using Shared = D2xxConnection::Shared;

tl::expected<void, ConnectionError> apply_baud_rate(Shared& s, std::uint32_t baud_rate,
                                                    const log::Span* parent) {
  // While opening, `parent` is the span `new`; the public setters pass nullptr because they have
  // no opening span to sit under.
  log::Span span(log::Level::Info, kTarget, "set_baud_rate", {log::field("baud_rate", baud_rate)},
                 parent);
  TARN_INFO(kTarget, &span, "Setting baud rate");
  std::lock_guard lock(s.device);
  if (!d2xx::set_baud_rate(s.handle, baud_rate)) {
    return tl::unexpected(failed(span, ConnectionError::ConfigurationFailed));
  }
  // Reached only when the device took the rate. After a refusal the cell keeps the previous rate,
  // and that is the one a reopen applies.
  s.baud_rate.store(baud_rate);
  return {};
}

tl::expected<void, ConnectionError> apply_timeouts(Shared& s, std::chrono::milliseconds read,
                                                   std::chrono::milliseconds write,
                                                   const log::Span* parent) {
  log::Span span(
      log::Level::Info, kTarget, "set_timeouts",
      {log::field("read", duration_text(read)), log::field("write", duration_text(write))}, parent);
  // The library takes 32-bit millisecond counts; a limit it cannot be given is refused
  // rather than cut to another one.
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Both ends count as fitting, so 0 and 4,294,967,295 pass. Without the check the casts below
  // would turn 4,294,967,296 into 0 and -1 into 4,294,967,295.
  const auto fits = [](std::chrono::milliseconds d) { return d.count() >= 0 && d.count() <= kMax; };
  if (!fits(read) || !fits(write)) {
    return tl::unexpected(failed(span, ConnectionError::ConfigurationFailed));
  }
  std::lock_guard lock(s.device);
  if (!d2xx::set_timeouts(s.handle, static_cast<std::uint32_t>(read.count()),
                          static_cast<std::uint32_t>(write.count()))) {
    return tl::unexpected(failed(span, ConnectionError::ConfigurationFailed));
  }
  // Both cells change together, after the library took the pair in one call.
  s.read_ms.store(static_cast<std::uint32_t>(read.count()));
  s.write_ms.store(static_cast<std::uint32_t>(write.count()));
  return {};
}

tl::expected<void, ConnectionError> apply_flow_control(Shared& s, bool enabled,
                                                       const log::Span* parent) {
  log::Span span(log::Level::Info, kTarget, "set_flow_control_rts_cts",
                 {log::field("enabled", enabled)}, parent);
  TARN_DEBUG(kTarget, &span, fmt::format("Setting flow control (RTS/CTS) to {}", enabled));
  std::lock_guard lock(s.device);
  if (!d2xx::set_flow_control(s.handle, enabled)) {
    return tl::unexpected(failed(span, ConnectionError::ConfigurationFailed));
  }
  s.rts_cts.store(enabled);
  return {};
}

// `mask` selects the direction to clear and `name` becomes the span's name. Nothing is stored,
// since a purge leaves no setting for a reopen to restore.
tl::expected<void, ConnectionError> apply_purge(Shared& s, std::uint32_t mask, const char* name) {
  log::Span span(log::Level::Info, kTarget, name);
  std::lock_guard lock(s.device);
  if (!d2xx::purge(s.handle, mask)) return tl::unexpected(failed(span, ConnectionError::Other));
  return {};
}

}  // namespace

tl::expected<D2xxConnection, ConnectionError> D2xxConnection::open(std::string serial_number,
                                                                   std::uint32_t baud_rate,
                                                                   std::string* why) {
  log::Span span(log::Level::Info, kTarget, "new",
                 {log::field("serial", serial_number), log::field("baud_rate", baud_rate)});
  TARN_INFO(kTarget, &span, "Attempting to connect D2XX device");
  // Captures the serial number by reference, so it must run before the string is moved into the
  // connection at the end of open.
  auto tell = [&](std::string_view words) {
    if (why != nullptr) *why = fmt::format("{}: {}", serial_number, words);
  };
  auto handle = d2xx::open_by_serial(serial_number);
  if (!handle) {
    tell(ftdi::message(handle.error()));
    return tl::unexpected(failed(span, ConnectionError::ConnectionFailed));
  }
  // No Shared owns the handle yet, so this failure path has to close the device itself.
  if (!d2xx::set_data_characteristics_8n1(*handle)) {
    (void)d2xx::close_device(*handle);
    tell("8 data bits, 1 stop bit, no parity were refused");
    return tl::unexpected(failed(span, ConnectionError::ConfigurationFailed));
  }
  // From here the shared part owns the handle: a failed setting closes it by going away.
  auto shared = std::make_shared<Shared>(*handle, baud_rate);
  // Each step runs only if the one before succeeded, and the first error is kept. The failing step
  // has logged it in its own span; the branch below logs it again in `new`.
  auto configured =
      apply_baud_rate(*shared, baud_rate, &span)
          .and_then([&] { return apply_timeouts(*shared, kOpenTimeout, kOpenTimeout, &span); })
          .and_then([&] { return apply_flow_control(*shared, false, &span); });
  if (!configured) {
    tell("a setting was refused while opening");
    return tl::unexpected(failed(span, configured.error()));
  }
  return D2xxConnection(std::move(serial_number), std::move(shared));
}

std::uint32_t D2xxConnection::baud_rate() const { return shared_->baud_rate.load(); }
bool D2xxConnection::rts_cts() const { return shared_->rts_cts.load(); }

tl::expected<void, ConnectionError> D2xxConnection::set_baud_rate(std::uint32_t baud_rate) const {
  return apply_baud_rate(*shared_, baud_rate, nullptr);
}

tl::expected<void, ConnectionError> D2xxConnection::set_timeouts(
    std::chrono::milliseconds read, std::chrono::milliseconds write) const {
  return apply_timeouts(*shared_, read, write, nullptr);
}

tl::expected<void, ConnectionError> D2xxConnection::set_flow_control_rts_cts(bool enabled) const {
  return apply_flow_control(*shared_, enabled, nullptr);
}

tl::expected<void, ConnectionError> D2xxConnection::clear_input_buffer() const {
  return apply_purge(*shared_, d2xx::kPurgeRx, "clear_input_buffer");
}

tl::expected<void, ConnectionError> D2xxConnection::clear_output_buffer() const {
  return apply_purge(*shared_, d2xx::kPurgeTx, "clear_output_buffer");
}

tl::expected<void, ConnectionError> D2xxConnection::clear_buffers() const {
  // The two clears lock separately, so a call from another copy can run between them.
  return clear_input_buffer().and_then([&] { return clear_output_buffer(); });
}

boost::asio::awaitable<tl::expected<std::size_t, ConnectionError>> D2xxConnection::send(
    std::span<const std::uint8_t> bytes) const {
  tl::expected<std::size_t, ConnectionError> result;
  {
    // The inner block releases the lock before notify, so a reader woken by it does not run into a
    // lock this send still holds. Nothing is awaited while the lock is held.
    std::lock_guard lock(shared_->device);
    auto written = d2xx::write(shared_->handle, bytes);
    if (written) {
      result = *written;
    } else {
      // Whatever the library reported, the caller sees Timeout; the library's own error is not
      // passed on or logged here.
      result = tl::unexpected(ConnectionError::Timeout);
    }
  }
  // Also runs after a failed write, so sends() counts attempts and not only successes.
  shared_->sent.notify();
  co_return result;
}

std::uint64_t D2xxConnection::sends() const { return shared_->sent.sends(); }

// Take `seen` from sends() before the read that came back empty. A send that slips in between then
// ends the rest at once instead of going unnoticed until `limit`.
void D2xxConnection::rest(std::uint64_t seen, std::chrono::milliseconds limit) const {
  shared_->sent.wait_after(seen, limit);
}

tl::expected<std::size_t, ReadFailure> D2xxConnection::recv(std::span<std::uint8_t> buffer) const {
  // Held for the whole blocking read, so a command from another copy can wait up to the read
  // limit, 5 ms unless changed.
  std::lock_guard lock(shared_->device);
  auto got = d2xx::read(shared_->handle, buffer);
  if (!got) {
    return tl::unexpected(
        ReadFailure{ftdi::gone(got.error()),
                    fmt::format("{}: {}", serial_number_, ftdi::message(got.error()))});
  }
  return *got;
}

tl::expected<void, std::string> D2xxConnection::reopen() const {
  Shared& s = *shared_;
  {
    // The vanished device's handle goes first: the library counts it as open until closed.
    std::lock_guard lock(s.device);
    if (s.handle != nullptr) (void)d2xx::close_device(s.handle);
    s.handle = nullptr;
  }
  // Opened without the lock, so other copies are not blocked while the library looks for the
  // device. If this fails the handle stays null, and the next reopen skips the close and tries
  // again.
  auto handle = d2xx::open_by_serial(serial_number_);
  if (!handle)
    return tl::unexpected(fmt::format("{}: {}", serial_number_, ftdi::message(handle.error())));
  // Calls the library directly instead of the apply_ functions: those would log spans and act on
  // s.handle, which is still null. No lock is needed, as no other copy can see the new handle yet.
  auto configured =
      d2xx::set_data_characteristics_8n1(*handle)
          .and_then([&] { return d2xx::set_baud_rate(*handle, s.baud_rate.load()); })
          .and_then(
              [&] { return d2xx::set_timeouts(*handle, s.read_ms.load(), s.write_ms.load()); })
          .and_then([&] { return d2xx::set_flow_control(*handle, s.rts_cts.load()); });
  if (!configured) {
    (void)d2xx::close_device(*handle);
    return tl::unexpected(fmt::format("{}: the settings were refused: {}", serial_number_,
                                      ftdi::message(configured.error())));
  }
  // Publishing the handle is the last step, so other copies never use a device that is only partly
  // configured.
  std::lock_guard lock(s.device);
  s.handle = *handle;
  return {};
}

tl::expected<D2xxConnectionInfo, ConnectionError> D2xxConnection::info() const {
  log::Span span(log::Level::Info, kTarget, "info");
  // Built from stored values alone, with no device call and no device lock, so it works while the
  // device is away.
  return D2xxConnectionInfo{serial_number_, std::nullopt, baud_rate(), rts_cts()};
}

tl::expected<std::string, ConnectionError> D2xxConnection::description() const {
  std::lock_guard lock(shared_->device);
  auto text = d2xx::description(shared_->handle);
  if (!text) return tl::unexpected(ConnectionError::Other);
  return std::move(*text);
}

}  // namespace tarn
