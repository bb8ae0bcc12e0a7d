// The acquisition endpoints (OpenAPI tag "acquisition"): the acquisitions stored under the
// output root, the output acquisition of the storage worker, single raw events, misc data.
//   POST /acq, DELETE /acq            create / delete an acquisition
//   GET, PUT /acq/output              ask for / choose the storage worker's output
//   GET /acq/list, /acq/show, /acq/show-all   names and details
//   GET /acq/event                    one event's raw bytes
//   GET /acq/event/parsed             one event parsed (and pedestal-corrected) as JSON
//   GET, PUT /acq/misc-data           one misc data file's raw bytes
//   PUT /acq/move                     rename within the root
// Names come from any client, so every name must be one plain path component before it is
// joined to the root: nothing outside the root can be read, written, moved or deleted.
// Thread safety: the routes are immutable and their handlers reentrant; file work runs on
// the state's blocking pool, with no locking between endpoints.
#pragma once

#include "server/route.h"

namespace tarn {

EndpointGroup acquisition_endpoints();

}  // namespace tarn
