#include "runtime/runtime.h"

#include <algorithm>

namespace tarn {

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : io_(),
      work_(asio::make_work_guard(io_)),
      blocking_(std::max<std::size_t>(blocking_threads, 1)) {
  if (worker_threads == 0) {
    worker_threads = std::max(2u, std::thread::hardware_concurrency());
  }
  threads_.reserve(worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  // Destroying io_ afterwards destroys the pending handlers and with them the frames of
  // suspended coroutines.
}

}  // namespace tarn
