#include "server/server_state.h"

#include "server/debug_figures.h"
#include "workers/storage_worker.h"

namespace tarn {

ServerState ServerState::create(const std::filesystem::path& output_root,
                                const ServerSettings& settings) {
  auto workers = Workers::create(output_root);
  // The debug figures look at the free space too, so that it is known while nothing records.
  auto measure = [output_root, disk = workers->storage().disk_space()] {
    disk->check();
    return measure_debug_info(output_root);
  };
  return ServerState{
      output_root, std::move(workers),
      std::make_shared<BlockingPool>(kHandlerBlockingThreads, kHandlerBlockingThreadsMax),
      SharedRefresh<DebugInfo>::create(kDebugInfoMaxAge, std::move(measure)),
      std::make_shared<const ServerSettings>(settings)};
}

}  // namespace tarn
