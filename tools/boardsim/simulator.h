// The board simulator's main loop: one UDP socket, one thread. Serves commands as they come,
// streams paced events while running, and sleeps in the kernel when there is nothing to do.
// Not thread-safe; run it from one thread per process (it installs SIGINT/SIGTERM handling).
#pragma once

#include <cstdint>
#include <ostream>

#include "boardsim/options.h"

namespace tarn::boardsim {

struct Totals {
  std::uint64_t events = 0;
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t ignored = 0;
  std::uint64_t send_errors = 0;
};

enum class SimulatorError { Socket, Bind };

std::string_view message(SimulatorError kind);

// Binds, prints "listening: <address>" on `out`, and runs until a signal, the lifetime or
// the end of a run with exit_when_done. Returns what it sent and served.
tl::expected<Totals, SimulatorError> run_simulator(const Options& options, std::ostream& out, std::ostream& log);

}  // namespace tarn::boardsim
