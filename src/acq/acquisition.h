// An acquisition directory: "metadata.yml", the numbered chunk files and the misc data.
//
// `Acquisition` holds the directory's path exactly as given (relative paths stay relative).
// Metadata, sizes and misc data are read from the disk on every call, and `len`, `get` and
// `chunk_count` always see events appended after the handle was made, so a handle stays
// valid while a writer appends chunks.
// To keep the cost of reaching an event independent of the number of chunks before it,
// a handle remembers what cannot change any more: the event counts of chunks that are
// complete (a later chunk exists), and a few recently used open chunks. Only the last chunk
// and the existence of the next one are checked again, and only when a call needs them.
// The memory lives in a shared state: copies of a handle share it, `move_to` gives the
// moved handle a fresh one. A directory swapped for another one under the same path is
// noticed when the handle next looks for new events.
//
// The files inside the directory (metadata, chunks, misc data) are used only when they are
// regular files: a symbolic link or FIFO in their place is an error, never followed or waited
// on. The directory itself may be a symbolic link.
//
// Thread safety: the const operations of one handle may run on several threads at once;
// `move_to` needs the handle to itself. Copies share only the internally locked chunk memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "acq/chunk_file.h"
#include "acq/error.h"
#include "acq/metadata.h"
#include "acq/misc_data.h"

namespace tarn {

inline constexpr const char* kMetadataFileName = "metadata.yml";

class ChunkIndexCache;

// What an acquisition's files take: `used` counts apparent sizes as `total_size` does, but each
// chunk data file only up to the end of its content (a chunk left pre-allocated by a killed
// writer counts what it holds); `allocated` is what the file system has set aside for them
// (blocks actually taken: a sparse tail costs nothing, a pre-allocated one may).
struct AcquisitionSpace {
  std::uint64_t used = 0;
  std::uint64_t allocated = 0;
};

class Acquisition {
 public:
  // A handle on `path` if it is an acquisition (see `is_acquisition`), else `InvalidPath`
  // carrying what is missing ("No such file or directory (os error 2)", "not a directory").
  static tl::expected<Acquisition, AcquisitionError> open(std::filesystem::path path);
  // Creates the directory `root` (its parent must exist) with "metadata.yml" and opens it.
  // The directory appears whole or not at all: it is made beside `root` under a hidden
  // temporary name (".tarn-new-<pid>-<n>") and renamed without replacing anything; a failure
  // at any step removes what was made.
  // Errors: `InvalidMetadata`; `AlreadyExists` (the name is taken); `InvalidPath` (no directory
  // can be made there: a missing parent, no permission); `CreationError` (the directory or its
  // metadata could not be written: a full disk, a failing device); each carrying the
  // explanation of the YAML writer or the system.
  static tl::expected<Acquisition, AcquisitionError> create(std::filesystem::path root,
                                                            const Metadata& metadata);

  const std::filesystem::path& path() const { return path_; }
  // The last component of the path as UTF-8 text.
  tl::expected<std::string, AcquisitionNameError> name() const;

  // The text of "metadata.yml"; `AccessError` "failed to read metadata" when it cannot be
  // read or is not UTF-8.
  tl::expected<std::string, AcquisitionError> metadata_str() const;
  tl::expected<Metadata, MetadataError> metadata() const;

  // Bytes of every file beneath the directory (apparent sizes, links not followed);
  // `AccessError` "failed to read acquisition" on the first failure.
  tl::expected<std::uint64_t, AcquisitionError> total_size() const;
  // Used and allocated bytes (see `AcquisitionSpace`); `AccessError` "failed to read
  // acquisition" as for `total_size`.
  tl::expected<AcquisitionSpace, AcquisitionError> space() const;

  // Renames the directory (one rename call). Errors: `InvalidPath` when the handle no longer
  // names an acquisition, `AlreadyExists` when the system reports EEXIST, `Unknown` otherwise;
  // each carries the system's explanation.
  tl::expected<void, AcquisitionError> move_to(std::filesystem::path destination);

  // Number of chunks: the first chunk number whose data or index file cannot be opened.
  std::uint64_t chunk_count() const;
  // Number of events in all chunks.
  tl::expected<std::uint64_t, AcquisitionError> len() const;
  // Event `index` counted from 0 across all chunks; `IndexOutOfBounds` past the end or when
  // the index entry points outside its data file.
  tl::expected<Bytes, AcquisitionError> get(std::uint64_t index) const;
  // Event `index` found but not read, for reading in pieces; the same errors as `get` but
  // for those of the read itself.
  tl::expected<StoredEvent, AcquisitionError> find(std::uint64_t index) const;
  // Closes the chunk files this handle and its copies keep open, at once and for good:
  // afterwards `len` and `get` fail with `AccessError` "acquisition is closed" and
  // `chunk_count` is 0. Metadata and misc data are still read from the disk.
  void close() const;
  bool closed() const;

  // The misc data file of `kind`: `NoSuchMiscData` when missing, `AccessError` carrying the
  // system's message on any other read failure, or "not a regular file" for a symbolic link,
  // FIFO, socket or device in its place.
  tl::expected<Bytes, AcquisitionError> misc_data(MiscDataKind kind) const;
  // Replaces the misc data file of `kind` atomically (a synced temporary file renamed over
  // it): readers see the old or the new content, never a mix, and a failed write leaves the
  // old content whole. `WriteError` on any failure.
  tl::expected<void, AcquisitionError> set_misc_data(MiscDataKind kind,
                                                     std::span<const std::uint8_t> bytes) const;

 private:
  explicit Acquisition(std::filesystem::path path);

  std::filesystem::path path_;
  std::shared_ptr<ChunkIndexCache> chunks_;
};

// Whether `path` exists (links followed), is a directory and has an entry "metadata.yml".
bool is_acquisition(const std::filesystem::path& path) noexcept;

// The acquisitions directly inside `root`, in directory listing order; never fails (an
// unreadable root gives an empty list, entries that do not open are left out).
std::vector<Acquisition> list_acquisitions(const std::filesystem::path& root);

// Total apparent size of everything beneath `dir`, not following links.
tl::expected<std::uint64_t, std::error_code> dir_size(const std::filesystem::path& dir);

}  // namespace tarn
