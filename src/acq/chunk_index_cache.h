// What an `Acquisition` handle remembers about its chunks between calls.
//
// Chunks are numbered without gaps and a writer finishes chunk i before it creates chunk
// i + 1, so once chunk i + 1 exists the event count of chunk i is final. The cache keeps the
// running totals of such complete chunks, the open last chunk with the count last seen in
// it, and a few recently used open chunks. Looking for new events costs a fixed number of
// system calls (the directory's identity, the last index's size, the next chunk's files),
// whatever the number of chunks; reaching a known event costs two positioned reads.
//
// Thread safety: all members may be called from any thread; an internal mutex guards the
// bookkeeping, and reads of event bytes happen outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/types.h>

#include <tl/expected.hpp>

#include "acq/chunk_file.h"
#include "acq/error.h"

namespace tarn {

class ChunkIndexCache {
 public:
  explicit ChunkIndexCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::uint64_t chunk_count();
  tl::expected<std::uint64_t, AcquisitionError> len();
  tl::expected<Bytes, AcquisitionError> get(std::uint64_t index);
  tl::expected<StoredEvent, AcquisitionError> find(std::uint64_t index);
  // Lets go of every open chunk at once and for good: afterwards `len` and `get` fail with
  // `AccessError` "acquisition is closed" and `chunk_count` is 0. A read already past the
  // lock finishes on the chunk it holds.
  void close();
  bool closed();

 private:
  struct Located {
    std::shared_ptr<const ReadChunkFile> chunk;
    std::uint64_t local_index;
  };

  // Brings the totals up to date with the disk. Requires mutex_.
  tl::expected<void, AcquisitionError> refresh();
  void reset();
  std::uint64_t known_events() const { return complete_total() + last_count_; }
  std::uint64_t complete_total() const { return ends_.empty() ? 0 : ends_.back(); }
  // The open chunk holding known event `index`. Requires mutex_.
  tl::expected<Located, AcquisitionError> locate(std::uint64_t index);

  std::mutex mutex_;
  bool closed_ = false;
  std::filesystem::path dir_;
  bool have_identity_ = false;
  dev_t dir_dev_ = 0;
  ino_t dir_ino_ = 0;
  // ends_[i]: number of events in complete chunks 0..i.
  std::vector<std::uint64_t> ends_;
  // Chunk number ends_.size(), when it exists, and its event count when last looked at.
  std::shared_ptr<const ReadChunkFile> last_;
  std::uint64_t last_count_ = 0;
  // Recently used complete chunks, most recent first.
  struct Recent {
    std::uint64_t first;  // global index of the chunk's first event
    std::uint64_t end;    // one past its last event
    std::shared_ptr<const ReadChunkFile> chunk;
  };
  std::vector<Recent> recent_;
};

}  // namespace tarn
