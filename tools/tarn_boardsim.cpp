// tarn-boardsim: a stand-in for a waveform-digitizer board on loopback UDP or on a
// pseudo-terminal serial line, for the end-to-end tests, the benchmarks and anyone without
// hardware. `tarn-boardsim --help` documents the options, the command language and the
// stream format.
#include <iostream>
#include <string_view>
#include <vector>

#include "boardsim/options.h"
#include "boardsim/simulator.h"

int main(int argc, char** argv) {
  using namespace tarn::boardsim;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto options = parse_options(args);
  if (!options) {
    std::cerr << "tarn-boardsim: " << message(options.error().kind) << ": "
              << options.error().argument << "\n(see tarn-boardsim --help)\n";
    return 2;
  }
  if (options->help) {
    std::cout << help_text();
    return 0;
  }
  const auto totals = run_simulator(*options, std::cout, std::cerr);
  if (!totals) {
    std::cerr << "tarn-boardsim: " << message(totals.error());
    if (!options->serial) std::cerr << " " << options->board.text();
    std::cerr << "\n";
    return 1;
  }
  std::cout << "events: " << totals->events << "\n"
            << "datagrams: " << totals->datagrams << "\n"
            << "bytes: " << totals->bytes << "\n"
            << "reads: " << totals->reads << "\n"
            << "writes: " << totals->writes << "\n"
            << "ignored: " << totals->ignored << "\n"
            << "send_errors: " << totals->send_errors << "\n";
  return 0;
}
