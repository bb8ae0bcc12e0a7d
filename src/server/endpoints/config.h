// The endpoints that configure or concern the server itself (OpenAPI tag "config"):
// PUT /server/shutdown stops the pipeline workers.
// Thread safety: the returned routes are immutable and their handlers reentrant.
#pragma once

#include "server/route.h"

namespace tarn {

EndpointGroup config_endpoints();

}  // namespace tarn
