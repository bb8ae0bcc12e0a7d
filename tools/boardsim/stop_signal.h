// SIGINT and SIGTERM as a stop request for the simulator's one thread: the signals stay
// blocked except while the thread waits in `wait_ready`, so a request cannot slip in between
// a check and the wait that follows it. Call `install_stop_handling` once, before waiting.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>

namespace tarn::boardsim {

void install_stop_handling();
bool stop_requested();

// Waits until `fd` reports one of `events`, a stop request arrives or `timeout` (none: no
// limit) has passed. Returns the reported events (0 when none).
short wait_ready(int fd, short events, std::optional<std::chrono::nanoseconds> timeout);

}  // namespace tarn::boardsim
