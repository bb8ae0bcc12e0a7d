// The value every HTTP handler receives: the output root, the pipeline workers, a pool for
// the handlers' blocking jobs (file work, system figures) and the debug figures that all
// callers share. Copying it is cheap; all copies share the same workers, pool and figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "runtime/blocking_pool.h"
#include "runtime/shared_refresh.h"
#include "server/debug_figures.h"
#include "server/server_settings.h"
#include "workers/workers.h"

namespace tarn {

// Threads the handler pool keeps, and the most it starts while all of them are busy.
inline constexpr std::size_t kHandlerBlockingThreads = 4;
inline constexpr std::size_t kHandlerBlockingThreadsMax = 64;
struct ServerState {
  std::filesystem::path output_root;
  std::shared_ptr<Workers> workers;
  std::shared_ptr<BlockingPool> blocking;
  std::shared_ptr<SharedRefresh<DebugInfo>> debug_info;
  // What the server was configured with, for the handlers that enforce a setting.
  std::shared_ptr<const ServerSettings> settings = std::make_shared<const ServerSettings>();

  // Copies the path and creates the workers for it; nothing runs yet.
  static ServerState create(const std::filesystem::path& output_root,
                            const ServerSettings& settings = {});
};

}  // namespace tarn
