/*
 * Turns changes in the directory holding a port's path into wake-ups: the constructor opens a
 * non-blocking inotify descriptor, and changed() waits for it to become readable, then empties it.
 */
#include "workers/port_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn {

namespace asio = boost::asio;

namespace {

int watch_directory_of(const std::string& path) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  auto directory = std::filesystem::path(path).parent_path();
  // A bare name such as "ttyS0" has an empty parent path, which cannot be watched.
  if (directory.empty()) directory = ".";
  constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE;
  if (::inotify_add_watch(fd, directory.c_str(), kMask) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PortWatch::PortWatch(const asio::any_io_executor& executor, const std::string& port_path)
    : descriptor_(executor), never_(executor, asio::steady_timer::time_point::max()) {
  if (const int fd = watch_directory_of(port_path); fd >= 0) {
    boost::system::error_code ec;
    descriptor_.assign(fd, ec);
    // A failed assign does not take ownership, so fd would leak; descriptor_ stays closed and
    // changed() falls back to the timer.
    if (ec) ::close(fd);
  }
}

asio::awaitable<void> PortWatch::changed() {
  boost::system::error_code ec;
  if (!descriptor_.is_open()) {
    co_await never_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
  // The events themselves do not matter, only that something happened: take them all.
  alignas(inotify_event) char buffer[4096];
  // Ends when the non-blocking read fails with EAGAIN; events left queued would complete the next
  // wait at once.
  while (::read(descriptor_.native_handle(), buffer, sizeof buffer) > 0) {
  }
}

}  // namespace tarn
