// Process-wide request ids: unique across every worker and requester for the life of the
// process (the first id is 0). Thread-safe.
#pragma once

#include <cstdint>

namespace tarn {

std::uint64_t next_request_id();

}  // namespace tarn
