// The value every HTTP handler receives: the output root and the pipeline workers.
// Copying it is cheap; all copies share the same workers.
#pragma once

#include <filesystem>
#include <memory>

#include "workers/workers.h"

namespace tarn {

struct ServerState {
  std::filesystem::path output_root;
  std::shared_ptr<Workers> workers;

  // Copies the path and creates the workers for it; nothing runs yet.
  static ServerState create(const std::filesystem::path& output_root) {
    return ServerState{output_root, Workers::create(output_root)};
  }
};

}  // namespace tarn
