// Process-wide listener for the interrupt signal (SIGINT).
//
// The listener is installed at most once per process with sigaction. It never replaces the
// handler that was there before: on each signal it wakes every waiter and then calls the
// previous handler (for a Python host, Python's own, so KeyboardInterrupt is still raised).
// A previous SIG_DFL or SIG_IGN is not called: the server then drains instead of dying.
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace tarn {

// Installs the listener if it is not installed yet. False when it cannot be installed.
bool install_interrupt_listener();

// How many interrupt signals the listener has seen since it was installed.
std::uint64_t interrupt_count();

// Completes when the next interrupt signal arrives after the call. Cancellable.
boost::asio::awaitable<void> wait_for_interrupt();

}  // namespace tarn
