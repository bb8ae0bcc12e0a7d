// Chunk files: the numbered pairs "{i}.bin" (data) and "{i}.idx" (index) holding events.
//
// Data file: the word 1 and the metadata length M (both u32 little-endian), M bytes of
// metadata text, then the events back to back. Index file: one 8-byte entry per event, the
// event's offset in the data file (low u32) and its length (high u32), little-endian.
//
// `WriteChunkFile` appends events: data through an 8192-byte buffer, and index entries only
// once the bytes they point at are durable, never before, so a reader, what a killed writer
// leaves and what a power cut leaves all list only events that are whole on disk. Entries
// wait in groups: when the oldest waiting entry is `kIndexGroupPeriod` old or
// `kIndexGroupBytes` of data wait behind entries (checked at each `write`), and at `truncate`,
// the writer hands the buffer to the file, syncs the data file (fdatasync), writes the
// waiting entries and syncs the index file. A power cut so loses at most the newest group and
// never lists bytes that did not reach the disk. Finalizing (destruction, move-assignment)
// truncates and then fsyncs the index file. A writer built with `durable(false)` skips the syncs
// and writes each entry as soon as its bytes have reached the file (the page cache): whole events
// for a killed writer, but no promise across a power cut; only for measuring what the syncs cost.
// The data file is extended to `capacity` at the first event and cut back to the content by
// `truncate`; destroying the writer truncates too. A writer never opens a chunk whose files
// already exist (`ChunkExists`): recorded events are never written over.
//
// `ReadChunkFile` reads events of one chunk with positioned reads, checking every index
// entry against the data file's size, so any bytes on disk give either an event or an error.
// Both files must be regular files, opened without following a final symbolic link: a link,
// FIFO or directory in their place is refused at once instead of being followed, waited on
// or counted as events.
// A chunk left by a killed writer (data file still pre-allocated, until `cut_chunk_to_content`)
// reads back whatever its index lists (files of older writers, whose entries could precede their
// data, read back with zeros where data never reached the disk).
//
// Thread safety: a `WriteChunkFile` is used by one thread at a time. A `ReadChunkFile` may
// be read from several threads at once (it only issues positioned reads).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "acq/error.h"
#include "acq/file_io.h"

namespace tarn {

inline constexpr std::uint64_t kDefaultChunkCapacity = 500'000'000;
inline constexpr std::size_t kChunkWriteBufferSize = 8192;
inline constexpr std::size_t kIndexEntrySize = 8;
// The bounds of a group of index entries waiting for their data's sync: the age of the oldest
// waiting entry, and the data bytes behind the waiting entries.
inline constexpr std::chrono::milliseconds kIndexGroupPeriod{100};
inline constexpr std::uint64_t kIndexGroupBytes = 8u << 20;

// Makes the written bytes of the open file `fd` durable: 0, or -1 with errno set (as
// fdatasync, the default). Used on the data file before entries are written and on the index
// after; replaceable so that tests can watch the order of syncs and entries.
using FileSync = std::function<int(int fd)>;

std::filesystem::path chunk_data_path(const std::filesystem::path& dir, std::uint64_t chunk);
std::filesystem::path chunk_index_path(const std::filesystem::path& dir, std::uint64_t chunk);

// Where the content of chunk `chunk` in `dir` ends: after the event of its last whole index
// entry or, without entries, after its header and metadata; never beyond the data file's size.
// Errors: `InvalidPath` (with the system's reason) when either file cannot be opened as a
// regular file or read.
tl::expected<std::uint64_t, AcquisitionError> chunk_content_end(const std::filesystem::path& dir,
                                                                std::uint64_t chunk);
// Cuts the data file of chunk `chunk` back to `chunk_content_end` when it is longer, as a chunk
// whose writer was killed is left at its pre-allocated capacity; the bytes cut off (0: none).
// The index is left as it is. Must not run while a writer has the chunk open.
// Errors: those of `chunk_content_end`; `WriteError` (with the reason) when the cut fails.
tl::expected<std::uint64_t, AcquisitionError> cut_chunk_to_content(const std::filesystem::path& dir,
                                                                   std::uint64_t chunk);

class WriteChunkFile;

class WriteChunkFileBuilder {
 public:
  // Defaults: no metadata, capacity 500000000, durable, data synced by fdatasync.
  WriteChunkFileBuilder();

  WriteChunkFileBuilder& metadata(std::span<const std::uint8_t> bytes);
  WriteChunkFileBuilder& metadata(std::string_view text);
  WriteChunkFileBuilder& capacity(std::uint64_t bytes);
  // false: entries follow their bytes into the page cache without any sync (see above).
  WriteChunkFileBuilder& durable(bool on);
  // What syncs the files of a group (tests).
  WriteChunkFileBuilder& file_sync(FileSync sync);

  // Creates chunk `chunk` in `dir` and writes the metadata when the builder has some.
  // Errors: `ChunkExists` when either file is already there, `InvalidPath` when a file
  // cannot be created, `CreationError` for the remaining set-up and the metadata write.
  tl::expected<WriteChunkFile, AcquisitionError> open(const std::filesystem::path& dir,
                                                      std::uint64_t chunk) const;

 private:
  std::optional<Bytes> metadata_;
  std::uint64_t capacity_;
  bool durable_ = true;
  FileSync file_sync_;
};

class WriteChunkFile {
 public:
  WriteChunkFile(WriteChunkFile&&) noexcept;
  WriteChunkFile& operator=(WriteChunkFile&&) noexcept;
  WriteChunkFile(const WriteChunkFile&) = delete;
  WriteChunkFile& operator=(const WriteChunkFile&) = delete;
  // Finalizes (`truncate`, result ignored) and closes the files.
  ~WriteChunkFile();

  // Errors: `MetadataAlreadyWritten`, `CreationError`.
  tl::expected<void, AcquisitionError> write_metadata(std::span<const std::uint8_t> bytes);
  // Appends one event, and writes out the group of waiting entries when a bound is reached.
  // Accepted only while `last_event_offset() + size < capacity()`.
  // Errors: `MetadataMissing`, `FullChunk`, `WriteError` (also when the sync fails: the event
  // is taken, its entry waits for the next attempt).
  tl::expected<void, AcquisitionError> write(std::span<const std::uint8_t> event);
  // Writes out the buffer, syncs the data, writes every waiting entry and cuts the data file
  // to `last_event_offset()`.
  tl::expected<void, AcquisitionError> truncate();

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t last_event_offset() const { return last_event_offset_; }
  bool allocated() const { return allocated_; }
  bool durable() const { return durable_; }
  // Bytes held in the data buffer, not yet handed to the file.
  std::size_t unwritten_amount() const { return buffered_; }
  // Events whose index entries are not (wholly) in the index file yet: the newest ones, in the
  // buffer or waiting for their group's sync.
  std::size_t unlisted_events() const {
    return (pending_index_.size() + kIndexEntrySize - 1) / kIndexEntrySize;
  }
  // Where the data synced last ends in the data file (0: never synced).
  std::uint64_t synced_end() const { return synced_end_; }
  // The diagnostic rendering used in log spans.
  std::string describe() const;

 private:
  friend class WriteChunkFileBuilder;
  WriteChunkFile(FileHandle bin, FileHandle resize, FileHandle idx, std::uint64_t capacity,
                 bool durable, FileSync file_sync);

  tl::expected<void, AcquisitionError> allocate();
  bool append(const std::uint8_t* data, std::size_t n);
  // Hands the buffered data to the file; without durability also the entries waiting for it.
  bool flush_buffer();
  // Hands the buffered data to the file, syncs it, writes every waiting entry and syncs them.
  bool flush_group();
  bool group_due() const;
  bool flush_index();
  void finalize() noexcept;

  FileHandle bin_;
  FileHandle resize_;
  FileHandle idx_;
  std::unique_ptr<std::array<std::uint8_t, kChunkWriteBufferSize>> buffer_;
  std::size_t buffered_ = 0;
  std::vector<std::uint8_t> pending_index_;
  std::uint64_t capacity_;
  std::uint64_t last_event_offset_ = 0;
  bool metadata_written_ = false;
  bool allocated_ = false;
  bool durable_ = true;
  FileSync file_sync_;
  std::uint64_t synced_end_ = 0;
  // Entries were written since the index file was last synced.
  bool index_dirty_ = false;
  // Where the data of the entries written last ends: the data behind waiting entries starts
  // there. When the oldest waiting entry was taken (meaningful while entries wait).
  std::uint64_t listed_end_ = 0;
  std::chrono::steady_clock::time_point group_started_{};
};

// Where one event lies in its chunk's data file.
struct EventExtent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class ReadChunkFile {
 public:
  // Opens "{chunk}.bin" and "{chunk}.idx" read-only; `InvalidPath` when either fails.
  static tl::expected<ReadChunkFile, AcquisitionError> open_with_index(
      const std::filesystem::path& dir, std::uint64_t chunk);
  // Like `open_with_index`, but tells a chunk that is not there (nullopt: a file is missing
  // or cannot be opened, the end of the chunks) from one that is there but unusable
  // (`InvalidPath`: a file is a symbolic link, directory, FIFO or other non-regular entry).
  static tl::expected<std::optional<ReadChunkFile>, AcquisitionError> open_if_present(
      const std::filesystem::path& dir, std::uint64_t chunk);

  // Number of whole index entries at this moment.
  tl::expected<std::uint64_t, AcquisitionError> len() const;
  // Event `k` of this chunk (a new copy). `IndexOutOfBounds` when the index has no entry k,
  // and, with a detail saying which, when the entry claims more than `kDefaultChunkCapacity`
  // bytes or reaches past the end of the data file (refused before anything is allocated);
  // `InvalidPath` on a read failure.
  tl::expected<Bytes, AcquisitionError> get(std::uint64_t k) const;
  // Where event `k` lies in the data file, checked as `get` checks it, without reading it.
  tl::expected<EventExtent, AcquisitionError> extent(std::uint64_t k) const;
  // Fills `out` from the data file at `offset`: `IndexOutOfBounds` when the file ends first
  // (it was cut shorter), `InvalidPath` on a read failure.
  tl::expected<void, AcquisitionError> read_data(std::uint64_t offset,
                                                 std::span<std::uint8_t> out) const;

  ReadChunkFile(ReadChunkFile&& o) noexcept;
  ReadChunkFile& operator=(ReadChunkFile&&) = delete;

 private:
  ReadChunkFile(FileHandle bin, FileHandle idx) : bin_(std::move(bin)), idx_(std::move(idx)) {}
  FileHandle bin_;
  FileHandle idx_;
  // The data file size when last looked at; an entry ending beyond it triggers a fresh look
  // (a file cut shorter since then shows up as a short read).
  mutable std::atomic<std::uint64_t> known_data_size_{0};
};

// One event found on disk, to be read in pieces: it keeps its chunk open, so the reads work
// after the handle that found it is closed and the directory is deleted or moved.
struct StoredEvent {
  std::shared_ptr<const ReadChunkFile> chunk;
  EventExtent extent;

  // Fills `out` from the event's bytes at `at` (`at + out.size()` must not pass its length);
  // errors as `ReadChunkFile::read_data`.
  tl::expected<void, AcquisitionError> read(std::uint64_t at, std::span<std::uint8_t> out) const {
    return chunk->read_data(extent.offset + at, out);
  }
};

}  // namespace tarn
