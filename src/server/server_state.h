// The value every HTTP handler receives: the output root, the pipeline workers and a small
// pool for the handlers' blocking jobs (file work, system figures). Copying it is cheap; all
// copies share the same workers and pool.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "workers/workers.h"

namespace tarn {

inline constexpr std::size_t kHandlerBlockingThreads = 4;

struct ServerState {
  std::filesystem::path output_root;
  std::shared_ptr<Workers> workers;
  std::shared_ptr<boost::asio::thread_pool> blocking;

  // Copies the path and creates the workers for it; nothing runs yet.
  static ServerState create(const std::filesystem::path& output_root) {
    return ServerState{output_root, Workers::create(output_root),
                       std::make_shared<boost::asio::thread_pool>(kHandlerBlockingThreads)};
  }
};

}  // namespace tarn
