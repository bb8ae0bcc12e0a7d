// The packager task for one configuration: the board model selects the variant (the Gralion
// family's assembles packets into events, gralion_packager.h; every other model sends each
// event as it is cut) and the task runs the shared loop of packager.h with it. Kept apart
// from the loop so that the loop knows no variant.
//
// Thread safety: as packager.h; one task per configuration.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "workers/packager.h"
#include "workers/packager_config.h"

namespace tarn {

boost::asio::awaitable<void> run_packager(PackagerConfig config, PackagerChannels channels);

}  // namespace tarn
