#include "server/server_state.h"

#include "server/endpoints/debug_info.h"
#include "workers/storage_worker.h"

namespace tarn {

ServerState ServerState::create(const std::filesystem::path& output_root) {
  auto workers = Workers::create(output_root);
  // The debug figures look at the free space too, so that it is known while nothing records.
  auto measure = [output_root, disk = workers->storage().disk_space()] {
    disk->check();
    return measure_debug_info(output_root);
  };
  return ServerState{
      output_root, std::move(workers),
      std::make_shared<BlockingPool>(kHandlerBlockingThreads, kHandlerBlockingThreadsMax),
      SharedRefresh<DebugInfo>::create(kDebugInfoMaxAge, std::move(measure))};
}

ServerState ServerState::create(const std::filesystem::path& output_root,
                                const ServerSettings& settings) {
  auto state = create(output_root);
  state.max_metadata_bytes = settings.max_metadata_bytes;
  return state;
}

}  // namespace tarn
