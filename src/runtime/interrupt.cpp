#include "runtime/interrupt.h"

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async_slot.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

// The signal handler may only do async-signal-safe work: it writes one byte to a pipe and
// chains to the previous handler. A watcher thread turns bytes into wake-ups.
int wake_pipe[2] = {-1, -1};
std::atomic<std::uint64_t> interrupts{0};  // lock-free, so safe in the handler
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
struct sigaction previous_action {};

// Never destroyed: a waiter left behind by a dropped runtime must not be torn down during
// process exit, after the objects its handler refers to are gone.
std::mutex& waiters_mutex = *new std::mutex;
std::vector<std::shared_ptr<detail::AsyncSlot<bool>>>& waiters =
    *new std::vector<std::shared_ptr<detail::AsyncSlot<bool>>>;

extern "C" void on_interrupt(int signo, siginfo_t* info, void* context) {
  int saved = errno;
  interrupts.fetch_add(1, std::memory_order_relaxed);
  char byte = 1;
  [[maybe_unused]] auto n = ::write(wake_pipe[1], &byte, 1);
  if (previous_action.sa_flags & SA_SIGINFO) {
    if (previous_action.sa_sigaction) previous_action.sa_sigaction(signo, info, context);
  } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
    previous_action.sa_handler(signo);
  }
  errno = saved;
}

void watch() {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(wake_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::vector<std::shared_ptr<detail::AsyncSlot<bool>>> woken;
    {
      std::lock_guard lock(waiters_mutex);
      woken.swap(waiters);
    }
    for (auto& w : woken) {
      bool v = true;
      w->deliver(v);
    }
  }
}

bool install_once() {
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction action {};
  action.sa_sigaction = on_interrupt;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, &previous_action) != 0) return false;
  std::thread(watch).detach();
  return true;
}

}  // namespace

std::uint64_t interrupt_count() { return interrupts.load(std::memory_order_relaxed); }

bool install_interrupt_listener() {
  static const bool installed = install_once();
  return installed;
}

asio::awaitable<void> wait_for_interrupt() {
  auto io = co_await asio::this_coro::executor;
  auto initiation = [io](auto handler) {
    auto slot = std::make_shared<detail::AsyncSlot<bool>>();
    slot->arm(std::move(handler), io, std::nullopt);
    std::lock_guard lock(waiters_mutex);
    std::erase_if(waiters, [](const auto& w) { return w->done(); });
    waiters.push_back(std::move(slot));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), detail::AsyncSlot<bool>::Signature>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace tarn
