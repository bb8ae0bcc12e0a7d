// GET /server/debug-info: figures about the host, this process and the output root, for the
// status page. The measurement runs on the state's blocking pool; one measurement serves
// every caller for kDebugInfoMaxAge.
#pragma once

#include "server/route.h"

namespace tarn {

Route debug_info_route();
// One measurement: the acquisitions' sizes under `root` and the host figures. Blocks for the
// processor measuring window; run it on a blocking thread.
DebugInfo measure_debug_info(const std::filesystem::path& root);
// The "SystemInfo" component and those it refers to.
void add_debug_info_schemas(EndpointGroup& group);

}  // namespace tarn
