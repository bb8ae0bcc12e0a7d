/*
 * Lists a directory and opens the acquisitions in it on a thread pool while the calling coroutine
 * awaits. One job reads the entries, then their paths are cut into batches, and one job per batch
 * opens them, all awaited as a group. Each job owns a copy of its input, so jobs share no paths. A
 * failed listing gives the same empty result as an empty directory.
 */
#include "acq/list_async.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace tarn {
namespace {

namespace asio = boost::asio;

// Entries of `root` in listing order, up to the end or the first entry that fails to read;
// nothing when the directory cannot be listed.
std::vector<std::filesystem::path> read_entries(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return paths;
  const std::filesystem::directory_iterator end;
  while (it != end) {
    paths.push_back(it->path());
    it.increment(ec);
    if (ec) break;
  }
  return paths;
}

// An entry that does not open as an acquisition is dropped without a report, so the result can be
// shorter than `batch`.
std::vector<Acquisition> open_batch(const std::vector<std::filesystem::path>& batch) {
  std::vector<Acquisition> opened;
  for (const auto& p : batch)
    if (auto acq = Acquisition::open(p)) opened.push_back(std::move(*acq));
  return opened;
}

}  // namespace

std::vector<std::size_t> list_batch_sizes(std::size_t count) {
  std::vector<std::size_t> sizes;
  // The last batch takes the remainder: with a batch size of 4, a count of 10 gives 4, 4, 2. A
  // count of 0 gives no batches.
  for (std::size_t start = 0; start < count; start += kListBatchSize)
    sizes.push_back(std::min(kListBatchSize, count - start));
  return sizes;
}

asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(asio::thread_pool& pool,
                                                                  std::filesystem::path root) {
  // Named locals instead of temporaries inside co_await expressions: g++ 12 mishandles the
  // lifetime of some temporaries (and structured bindings) across suspension points.
  using Job = std::function<std::vector<Acquisition>()>;
  std::vector<Acquisition> found;
  std::function<std::vector<std::filesystem::path>()> list_job = [root] {
    return read_entries(root);
  };
  auto listing = run_blocking(pool, std::move(list_job));
  std::exception_ptr list_error;
  std::vector<std::filesystem::path> paths;
  try {
    paths = co_await std::move(listing);
  } catch (...) {
    list_error = std::current_exception();
  }
  if (list_error) co_return found;

  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, run_blocking(pool, Job()), asio::deferred));
  // The operations share one type, named by an unevaluated decltype that spawns nothing, so a
  // vector can hold a number known only at run time.
  std::vector<Op> ops;
  std::size_t start = 0;
  for (std::size_t size : list_batch_sizes(paths.size())) {
    Job job = [batch = std::vector<std::filesystem::path>(
                   paths.begin() + std::ptrdiff_t(start),
                   paths.begin() + std::ptrdiff_t(start + size))] { return open_batch(batch); };
    start += size;
    // Deferred: a batch starts only once the group below is awaited.
    ops.push_back(asio::co_spawn(ex, run_blocking(pool, std::move(job)), asio::deferred));
  }
  if (ops.empty()) co_return found;

  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // Waiting for all means that a failing batch does not cancel the others.
  auto outcome = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  const auto& errors = std::get<1>(outcome);
  auto& results = std::get<2>(outcome);
  // Results are indexed like the operations, so batch order is listing order.
  for (std::size_t i = 0; i < results.size(); ++i) {
    // A batch whose job threw is left out whole; the rest still count.
    if (errors[i]) continue;
    for (auto& acq : results[i]) found.push_back(std::move(acq));
  }
  co_return found;
}

}  // namespace tarn
