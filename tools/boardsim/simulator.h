// The board simulator's main loop: one transport (a UDP socket or a pseudo-terminal,
// transport.h), one thread. Serves commands as they come, streams paced events while running,
// and sleeps in the kernel when there is nothing to do.
// Not thread-safe; run it from one thread per process (it installs SIGINT/SIGTERM handling).
#pragma once

#include <cstdint>
#include <ostream>

#include "boardsim/options.h"
#include "boardsim/transport.h"

namespace tarn::boardsim {

struct Totals {
  std::uint64_t events = 0;
  std::uint64_t datagrams = 0;  // serial: writes of the stream
  std::uint64_t bytes = 0;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t ignored = 0;
  std::uint64_t send_errors = 0;
};

// Opens the transport, prints where to reach it on `out` ("listening: <address>" or
// "serial: <path>"), and runs until a signal, the lifetime or
// the end of a run with exit_when_done. Returns what it sent and served.
tl::expected<Totals, SimulatorError> run_simulator(const Options& options, std::ostream& out,
                                                   std::ostream& log);

}  // namespace tarn::boardsim
