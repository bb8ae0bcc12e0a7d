// The value every HTTP handler receives: the output root, the pipeline workers, a pool for
// the handlers' blocking jobs (file work, system figures) and the debug figures that all
// callers share. Copying it is cheap; all copies share the same workers, pool and figures.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/json/value.hpp>
#include <tl/expected.hpp>

#include "runtime/blocking_pool.h"
#include "runtime/shared_refresh.h"
#include "server/server_settings.h"
#include "system/system_info.h"
#include "workers/workers.h"

namespace tarn {

// Threads the handler pool keeps, and the most it starts while all of them are busy.
inline constexpr std::size_t kHandlerBlockingThreads = 4;
inline constexpr std::size_t kHandlerBlockingThreadsMax = 64;
// How long one measurement of the debug figures serves every caller.
inline constexpr std::chrono::seconds kDebugInfoMaxAge{1};

// The body of GET /server/debug-info, or why the host figures could not be read.
using DebugInfo = tl::expected<boost::json::value, SystemInfoError>;

struct ServerState {
  std::filesystem::path output_root;
  std::shared_ptr<Workers> workers;
  std::shared_ptr<BlockingPool> blocking;
  std::shared_ptr<SharedRefresh<DebugInfo>> debug_info;
  // Limits the handlers apply themselves.
  std::uint64_t max_metadata_bytes = ServerSettings{}.max_metadata_bytes;

  // Copies the path and creates the workers for it; nothing runs yet.
  static ServerState create(const std::filesystem::path& output_root);
  static ServerState create(const std::filesystem::path& output_root, const ServerSettings& settings);
};

}  // namespace tarn
