// Keeps descriptors out of programs that the hosting process starts.
//
// Asio opens sockets and accepts connections without SOCK_CLOEXEC. A child that inherits the
// listener or the board's UDP socket would hold the port after the server has closed it, so
// every socket is marked close-on-exec right after it is opened.
//
// Thread safety: pure function on a descriptor the caller owns.
#pragma once

#include <fcntl.h>

namespace tarn {

// Marks `fd` close-on-exec; false when the descriptor refuses (it stays usable either way).
inline bool set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace tarn
