/*
 * Hands out ids from one atomic counter; uniqueness needs no stronger ordering.
 */
#include "runtime/request_id.h"

#include <atomic>

namespace tarn {

namespace {
std::atomic<std::uint64_t> current_id{0};
}

std::uint64_t next_request_id() { return current_id.fetch_add(1, std::memory_order_relaxed); }

}  // namespace tarn
