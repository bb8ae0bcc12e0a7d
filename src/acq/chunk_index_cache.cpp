#include "acq/chunk_index_cache.h"

#include <algorithm>

#include <sys/stat.h>

namespace tarn {
namespace {
// Enough for sequential reading and a little back-and-forth, while keeping the descriptors
// a handle holds bounded however many chunks an acquisition has.
constexpr std::size_t kRecentChunks = 4;
}  // namespace

void ChunkIndexCache::reset() {
  have_identity_ = false;
  ends_.clear();
  last_.reset();
  last_count_ = 0;
  recent_.clear();
}

tl::expected<void, AcquisitionError> ChunkIndexCache::refresh() {
  // A directory replaced under the same path (removed and created again) has another
  // identity; nothing remembered about the old one holds for it.
  struct stat st;
  if (::stat(dir_.c_str(), &st) != 0) {
    reset();
    return {};
  }
  if (have_identity_ && (st.st_dev != dir_dev_ || st.st_ino != dir_ino_)) reset();
  have_identity_ = true;
  dir_dev_ = st.st_dev;
  dir_ino_ = st.st_ino;

  // A chunk that is there but unusable (not regular files) ends the counting with an error;
  // the events before it stay known and readable.
  if (!last_) {
    auto first = ReadChunkFile::open_if_present(dir_, ends_.size());
    if (!first) return tl::unexpected(first.error());
    if (!*first) return {};
    last_ = std::make_shared<const ReadChunkFile>(std::move(**first));
  }
  for (;;) {
    auto next = ReadChunkFile::open_if_present(dir_, ends_.size() + 1);
    // Counted only after the next chunk is seen, so the count is the final one.
    auto count = last_->len();
    if (!count) return tl::unexpected(count.error());
    if (!next || !*next) {
      last_count_ = *count;
      if (!next) return tl::unexpected(next.error());
      return {};
    }
    ends_.push_back(complete_total() + *count);
    last_ = std::make_shared<const ReadChunkFile>(std::move(**next));
    last_count_ = 0;
  }
}

namespace {
AcquisitionError closed_error() { return AcquisitionError::access("acquisition is closed"); }
}  // namespace

void ChunkIndexCache::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  reset();
}

bool ChunkIndexCache::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint64_t ChunkIndexCache::chunk_count() {
  std::lock_guard lock(mutex_);
  if (closed_) return 0;
  (void)refresh();
  return ends_.size() + (last_ ? 1 : 0);
}

tl::expected<std::uint64_t, AcquisitionError> ChunkIndexCache::len() {
  std::lock_guard lock(mutex_);
  if (closed_) return tl::unexpected(closed_error());
  if (auto r = refresh(); !r) return tl::unexpected(r.error());
  return known_events();
}

tl::expected<ChunkIndexCache::Located, AcquisitionError> ChunkIndexCache::locate(
    std::uint64_t index) {
  const std::uint64_t complete = complete_total();
  if (index >= complete) return Located{last_, index - complete};

  // Sequential reading stays within the chunk used last: try the recent ones first.
  for (std::size_t i = 0; i < recent_.size(); ++i) {
    if (index >= recent_[i].first && index < recent_[i].end) {
      if (i != 0)
        std::rotate(recent_.begin(), recent_.begin() + std::ptrdiff_t(i),
                    recent_.begin() + std::ptrdiff_t(i) + 1);
      return Located{recent_.front().chunk, index - recent_.front().first};
    }
  }
  const auto number =
      std::uint64_t(std::upper_bound(ends_.begin(), ends_.end(), index) - ends_.begin());
  const std::uint64_t first = number == 0 ? 0 : ends_[number - 1];
  auto opened = ReadChunkFile::open_with_index(dir_, number);
  if (!opened) {
    // A chunk counted before is gone: whatever was learnt about this directory is stale.
    reset();
    return tl::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
  }
  auto chunk = std::make_shared<const ReadChunkFile>(std::move(*opened));
  recent_.insert(recent_.begin(), Recent{first, ends_[number], chunk});
  if (recent_.size() > kRecentChunks) recent_.pop_back();
  return Located{std::move(chunk), index - first};
}

tl::expected<StoredEvent, AcquisitionError> ChunkIndexCache::find(std::uint64_t index) {
  Located where;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return tl::unexpected(closed_error());
    if (index >= known_events()) {
      auto refreshed = refresh();
      if (index >= known_events())
        return tl::unexpected(refreshed ? AcquisitionError::Kind::IndexOutOfBounds
                                        : refreshed.error());
    }
    auto located = locate(index);
    if (!located) return tl::unexpected(located.error());
    where = std::move(*located);
  }
  auto extent = where.chunk->extent(where.local_index);
  if (!extent) return tl::unexpected(extent.error());
  return StoredEvent{std::move(where.chunk), *extent};
}

tl::expected<Bytes, AcquisitionError> ChunkIndexCache::get(std::uint64_t index) {
  auto event = find(index);
  if (!event) return tl::unexpected(event.error());
  Bytes out(event->extent.length);
  if (auto read = event->read(0, out); !read) return tl::unexpected(read.error());
  return out;
}

}  // namespace tarn
