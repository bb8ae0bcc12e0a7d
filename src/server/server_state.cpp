/*
 * Assembles the state that the HTTP handlers share in a single call.
 */
#include "server/server_state.h"

#include "server/endpoints/debug_info.h"

namespace tarn {

ServerState ServerState::create(const std::filesystem::path& output_root) {
  // The measuring closure captures the path by value because it outlives the caller's reference.
  return ServerState{
      output_root, Workers::create(output_root),
      std::make_shared<BlockingPool>(kHandlerBlockingThreads, kHandlerBlockingThreadsMax),
      SharedRefresh<DebugInfo>::create(kDebugInfoMaxAge,
                                       [output_root] { return measure_debug_info(output_root); })};
}

}  // namespace tarn
