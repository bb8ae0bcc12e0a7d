// Listing the acquisitions of a root directory on the server's runtime.
//
// The directory is read on the blocking pool; its entries are then opened in batches of
// `kListBatchSize` paths, one blocking job per batch, all started before the first is
// awaited. The result is in directory listing order, like `list_acquisitions`; every
// failure is swallowed (an unreadable root gives an empty list).
//
// Thread safety: may be awaited from any coroutine; the pool must outlive the call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include "runtime/blocking_pool.h"

#include "acq/acquisition.h"

namespace tarn {

inline constexpr std::size_t kListBatchSize = 20;

boost::asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(
    BlockingPool& pool, std::filesystem::path root);

// How `list_acquisitions_async` splits `count` paths into consecutive batches.
std::vector<std::size_t> list_batch_sizes(std::size_t count);

}  // namespace tarn
