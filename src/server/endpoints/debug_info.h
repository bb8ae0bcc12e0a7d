// GET /server/debug-info: figures about the host, this process and the output root, for the
// status page. The measurement runs on the state's blocking pool; one measurement serves
// every caller for kDebugInfoMaxAge.
#pragma once

#include "server/debug_figures.h"
#include "server/route.h"

namespace tarn {

Route debug_info_route();
// The "SystemInfo" component and those it refers to.
void add_debug_info_schemas(EndpointGroup& group);

}  // namespace tarn
