#include "server/list_async.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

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

std::vector<Acquisition> open_batch(const std::vector<std::filesystem::path>& batch) {
  std::vector<Acquisition> opened;
  for (const auto& p : batch)
    if (auto acq = Acquisition::open(p)) opened.push_back(std::move(*acq));
  return opened;
}

}  // namespace

std::vector<std::size_t> list_batch_sizes(std::size_t count) {
  std::vector<std::size_t> sizes;
  for (std::size_t start = 0; start < count; start += kListBatchSize)
    sizes.push_back(std::min(kListBatchSize, count - start));
  return sizes;
}

asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(BlockingPool& pool,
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

  std::vector<Job> jobs;
  std::size_t start = 0;
  for (std::size_t size : list_batch_sizes(paths.size())) {
    jobs.push_back(
        [batch = std::vector<std::filesystem::path>(paths.begin() + std::ptrdiff_t(start),
                                                    paths.begin() + std::ptrdiff_t(start + size))] {
          return open_batch(batch);
        });
    start += size;
  }
  auto all = run_blocking_all(pool, std::move(jobs));
  auto results = co_await std::move(all);
  // Results are in job order, so batch order is listing order.
  for (auto& batch : results) {
    if (!batch) continue;
    for (auto& acq : *batch) found.push_back(std::move(acq));
  }
  co_return found;
}

}  // namespace tarn
