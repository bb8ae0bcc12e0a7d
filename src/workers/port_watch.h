// Tells a serial reader that the name of its port may have come back: a change in the
// directory that holds the port's path (a device node created, its permissions set, a
// symbolic link pointed at a new device, as the kernel and udev do when a USB adapter is
// plugged in). The reader then tries to reopen at once instead of waiting out its back-off,
// so a board that returns is read within milliseconds.
//
// Where the directory cannot be watched (no inotify, too many watches), `changed` never
// completes and the back-off alone paces the attempts.
//
// Thread safety: none; a watch belongs to one reader and is awaited from one coroutine.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarn {

class PortWatch {
 public:
  PortWatch(const boost::asio::any_io_executor& executor, const std::string& port_path);

  // Completes after the next change in the directory (changes already seen are taken);
  // cancellable.
  boost::asio::awaitable<void> changed();

 private:
  boost::asio::posix::stream_descriptor descriptor_;
  boost::asio::steady_timer never_;  // what `changed` waits on without a watch
};

}  // namespace tarn
