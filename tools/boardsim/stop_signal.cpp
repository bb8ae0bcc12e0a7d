/*
 * Turns SIGINT and SIGTERM into a flag; the mask saved at setup is what later lets them interrupt
 * a wait.
 */
#include "boardsim/stop_signal.h"

#include <signal.h>

#include <cerrno>

namespace tarn::boardsim {

namespace {

volatile sig_atomic_t stop_flag = 0;
sigset_t waiting_mask;

void on_stop_signal(int) { stop_flag = 1; }

}  // namespace

void install_stop_handling() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // With a null set this only reads the current mask, so other signals the caller blocked stay
  // blocked during waits.
  pthread_sigmask(SIG_SETMASK, nullptr, &waiting_mask);
  sigdelset(&waiting_mask, SIGINT);
  sigdelset(&waiting_mask, SIGTERM);
}

bool stop_requested() { return stop_flag != 0; }

short wait_ready(int fd, short events, std::optional<std::chrono::nanoseconds> timeout) {
  pollfd pfd{fd, events, 0};
  timespec limit{};
  if (timeout) {
    // ppoll rejects negative times, so an overdue wait becomes 0; 1,500,000,000 ns splits into 1 s
    // and 500,000,000 ns.
    const auto wait = timeout->count() < 0 ? 0 : timeout->count();
    limit.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
    limit.tv_nsec = static_cast<long>(wait % 1'000'000'000);
  }
  const int ready = ppoll(&pfd, 1, timeout ? &limit : nullptr, &waiting_mask);
  // An interrupting signal gives -1 and so 0 here, just like a timeout; stop_requested tells them
  // apart.
  return ready > 0 ? pfd.revents : 0;
}

}  // namespace tarn::boardsim
