#include "acq/chunk_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/log.h"

namespace tarn {
namespace {

constexpr std::string_view kTarget = "tarnstore::acquisition::chunk";

// Stores the least significant byte first whatever the host's byte order: 300 becomes 44, 1, 0, 0.
// get_u32 is the inverse.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// Writes all of `n` bytes at the descriptor's position; the count actually written on failure,
// with errno telling why (0 when the system gave no reason).
std::size_t write_all(int fd, const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (w == 0) {
      errno = 0;
      break;
    }
    done += std::size_t(w);
  }
  return done;
}

// Reads up to `n` bytes at `offset`; fewer only at the end of the file. -1 on failure.
ssize_t pread_all(int fd, std::uint8_t* data, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    // pread leaves the descriptor's position alone, so reads of different events can share one
    // descriptor without disturbing each other.
    ssize_t r = ::pread(fd, data + done, n - done, off_t(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += std::size_t(r);
  }
  return ssize_t(done);
}

}  // namespace

std::filesystem::path chunk_data_path(const std::filesystem::path& dir, std::uint64_t chunk) {
  return dir / fmt::format("{}.bin", chunk);
}

std::filesystem::path chunk_index_path(const std::filesystem::path& dir, std::uint64_t chunk) {
  return dir / fmt::format("{}.idx", chunk);
}

namespace {

// The end of the content of the chunk whose files are open as `bin` and `idx`.
tl::expected<std::uint64_t, AcquisitionError> content_end(int bin, int idx) {
  using K = AcquisitionError::Kind;
  struct stat bin_st, idx_st;
  if (::fstat(bin, &bin_st) != 0 || ::fstat(idx, &idx_st) != 0)
    return tl::unexpected(AcquisitionError::os(K::InvalidPath, errno));
  const auto size = std::uint64_t(bin_st.st_size);
  const auto entries = std::uint64_t(idx_st.st_size) / kIndexEntrySize;
  std::uint64_t end = size;
  if (entries > 0) {
    std::uint8_t entry[kIndexEntrySize];
    const ssize_t r = pread_all(idx, entry, sizeof entry, (entries - 1) * kIndexEntrySize);
    if (r < 0) return tl::unexpected(AcquisitionError::os(K::InvalidPath, errno));
    if (std::size_t(r) == sizeof entry) end = std::uint64_t(get_u32(entry)) + get_u32(entry + 4);
  } else {
    std::uint8_t header[8];
    const ssize_t r = pread_all(bin, header, sizeof header, 0);
    if (r < 0) return tl::unexpected(AcquisitionError::os(K::InvalidPath, errno));
    if (std::size_t(r) == sizeof header) end = 8 + std::uint64_t(get_u32(header + 4));
  }
  return std::min(end, size);
}

}  // namespace

tl::expected<std::uint64_t, AcquisitionError> chunk_content_end(const std::filesystem::path& dir,
                                                                std::uint64_t chunk) {
  using K = AcquisitionError::Kind;
  auto bin = open_regular_file(chunk_data_path(dir, chunk), O_RDONLY);
  if (!bin) return tl::unexpected(AcquisitionError::os(K::InvalidPath, bin.error().error));
  auto idx = open_regular_file(chunk_index_path(dir, chunk), O_RDONLY);
  if (!idx) return tl::unexpected(AcquisitionError::os(K::InvalidPath, idx.error().error));
  return content_end(bin->get(), idx->get());
}

tl::expected<std::uint64_t, AcquisitionError> cut_chunk_to_content(const std::filesystem::path& dir,
                                                                   std::uint64_t chunk) {
  using K = AcquisitionError::Kind;
  auto bin = open_regular_file(chunk_data_path(dir, chunk), O_RDWR);
  if (!bin) return tl::unexpected(AcquisitionError::os(K::InvalidPath, bin.error().error));
  auto idx = open_regular_file(chunk_index_path(dir, chunk), O_RDONLY);
  if (!idx) return tl::unexpected(AcquisitionError::os(K::InvalidPath, idx.error().error));
  auto end = content_end(bin->get(), idx->get());
  if (!end) return tl::unexpected(end.error());
  struct stat st;
  if (::fstat(bin->get(), &st) != 0)
    return tl::unexpected(AcquisitionError::os(K::InvalidPath, errno));
  const auto size = std::uint64_t(st.st_size);
  if (*end >= size) return 0;
  if (::ftruncate(bin->get(), off_t(*end)) != 0)
    return tl::unexpected(AcquisitionError::os(K::WriteError, errno));
  return size - *end;
}

// ---------------------------------------------------------------------------------------
// Writer

WriteChunkFileBuilder::WriteChunkFileBuilder() : capacity_(kDefaultChunkCapacity) {}

// Copies the bytes, so the caller's buffer may go away before open. Since open is const and leaves
// the copy in place, one builder can create several chunks with the same metadata.
WriteChunkFileBuilder& WriteChunkFileBuilder::metadata(std::span<const std::uint8_t> bytes) {
  metadata_ = Bytes(bytes.begin(), bytes.end());
  return *this;
}

WriteChunkFileBuilder& WriteChunkFileBuilder::metadata(std::string_view text) {
  metadata_ = Bytes(text.begin(), text.end());
  return *this;
}

// The limit covers the whole data file, header and metadata included, because write compares it
// with offsets counted from the start of the file.
WriteChunkFileBuilder& WriteChunkFileBuilder::capacity(std::uint64_t bytes) {
  capacity_ = bytes;
  return *this;
}

WriteChunkFileBuilder& WriteChunkFileBuilder::durable(bool on) {
  durable_ = on;
  return *this;
}

WriteChunkFileBuilder& WriteChunkFileBuilder::file_sync(FileSync sync) {
  file_sync_ = std::move(sync);
  return *this;
}

tl::expected<WriteChunkFile, AcquisitionError> WriteChunkFileBuilder::open(
    const std::filesystem::path& dir, std::uint64_t chunk) const {
  using K = AcquisitionError::Kind;
  const auto bin_path = chunk_data_path(dir, chunk);
  const auto idx_path = chunk_index_path(dir, chunk);

  // Exclusive creation: a chunk that already holds events is never opened for writing, and
  // the new file is always a regular file of our own, never the target of a link.
  // Why a file could not be created: taken, or refused with the system's reason.
  auto creation_failure = [](int err) {
    return err == EEXIST ? AcquisitionError(K::ChunkExists)
                         : AcquisitionError::os(K::InvalidPath, err);
  };
  FileHandle bin(
      ::open(bin_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!bin) return tl::unexpected(creation_failure(errno));

  // From here on the files are ours; on failure they are removed again so that a later
  // attempt at the same chunk number is not refused as existing.
  auto fail = [&](AcquisitionError error, bool idx_created) {
    ::unlink(bin_path.c_str());
    if (idx_created) ::unlink(idx_path.c_str());
    return tl::unexpected(std::move(error));
  };

  FileHandle idx(::open(idx_path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!idx) return fail(creation_failure(errno), false);

  FileHandle resize(::fcntl(bin.get(), F_DUPFD_CLOEXEC, 0));
  if (!resize) return fail(AcquisitionError::os(K::CreationError, errno), true);

  WriteChunkFile writer(std::move(bin), std::move(resize), std::move(idx), capacity_, durable_,
                        file_sync_ ? file_sync_ : FileSync(::fdatasync));
  if (metadata_) {
    if (auto r = writer.write_metadata(*metadata_); !r) {
      AcquisitionError e = r.error();
      writer.bin_ = FileHandle();  // closed without finalizing; the files go away below
      return fail(std::move(e), true);
    }
  }
  return writer;
}

WriteChunkFile::WriteChunkFile(FileHandle bin, FileHandle resize, FileHandle idx,
                               std::uint64_t capacity, bool durable, FileSync file_sync)
    : bin_(std::move(bin)),
      resize_(std::move(resize)),
      idx_(std::move(idx)),
      buffer_(std::make_unique<std::array<std::uint8_t, kChunkWriteBufferSize>>()),
      capacity_(capacity),
      durable_(durable),
      file_sync_(std::move(file_sync)) {}

WriteChunkFile::WriteChunkFile(WriteChunkFile&& o) noexcept
    : bin_(std::move(o.bin_)),
      resize_(std::move(o.resize_)),
      idx_(std::move(o.idx_)),
      buffer_(std::move(o.buffer_)),
      buffered_(std::exchange(o.buffered_, 0)),
      pending_index_(std::move(o.pending_index_)),
      capacity_(o.capacity_),
      last_event_offset_(o.last_event_offset_),
      metadata_written_(o.metadata_written_),
      allocated_(o.allocated_),
      durable_(o.durable_),
      file_sync_(std::move(o.file_sync_)),
      synced_end_(o.synced_end_),
      index_dirty_(o.index_dirty_),
      listed_end_(o.listed_end_),
      group_started_(o.group_started_) {}

WriteChunkFile& WriteChunkFile::operator=(WriteChunkFile&& o) noexcept {
  if (this != &o) {
    finalize();
    bin_ = std::move(o.bin_);
    resize_ = std::move(o.resize_);
    idx_ = std::move(o.idx_);
    buffer_ = std::move(o.buffer_);
    buffered_ = std::exchange(o.buffered_, 0);
    pending_index_ = std::move(o.pending_index_);
    o.pending_index_.clear();
    capacity_ = o.capacity_;
    last_event_offset_ = o.last_event_offset_;
    metadata_written_ = o.metadata_written_;
    allocated_ = o.allocated_;
    durable_ = o.durable_;
    file_sync_ = std::move(o.file_sync_);
    synced_end_ = o.synced_end_;
    index_dirty_ = o.index_dirty_;
    listed_end_ = o.listed_end_;
    group_started_ = o.group_started_;
  }
  return *this;
}

WriteChunkFile::~WriteChunkFile() { finalize(); }

void WriteChunkFile::finalize() noexcept {
  if (!bin_) return;
  try {
    // The entries written last reach the disk with the chunk's end, not at the kernel's leisure.
    if (truncate() && durable_ && synced_end_ > 0) (void)::fsync(idx_.get());
  } catch (...) {
    // Logging may throw (allocation); finalizing must not.
  }
  bin_ = FileHandle();
  resize_ = FileHandle();
  idx_ = FileHandle();
}

std::string WriteChunkFile::describe() const {
  return fmt::format(
      "WriteChunkFile {{ allocated: {}, bin_file: BufWriter {{ fd: {}, buffer: {}/{} }}, "
      "capacity: {}, last_event_offset: {}, unwritten_amount: {} }}",
      allocated_, bin_.get(), buffered_, kChunkWriteBufferSize, capacity_, last_event_offset_,
      buffered_);
}

bool WriteChunkFile::flush_buffer() {
  if (buffered_ != 0) {
    std::size_t done = write_all(bin_.get(), buffer_->data(), buffered_);
    if (done < buffered_) {
      // Keep what did not reach the file, so a retry writes each byte once.
      std::memmove(buffer_->data(), buffer_->data() + done, buffered_ - done);
      buffered_ -= done;
      return false;
    }
    buffered_ = 0;
  }
  // Durable entries wait for the group's sync instead.
  return durable_ || flush_index();
}

bool WriteChunkFile::group_due() const {
  if (pending_index_.empty()) return false;
  return last_event_offset_ - listed_end_ >= kIndexGroupBytes ||
         std::chrono::steady_clock::now() - group_started_ >= kIndexGroupPeriod;
}

bool WriteChunkFile::flush_group() {
  if (!flush_buffer()) return false;
  if (!pending_index_.empty()) {
    // The buffer is empty: the file holds every byte that a waiting entry points at.
    const std::uint64_t end = last_event_offset_;
    if (synced_end_ < end) {
      if (file_sync_(bin_.get()) != 0) return false;
      synced_end_ = end;
    }
    if (!flush_index()) return false;
    listed_end_ = end;
  }
  // Without this the entries would wait for the kernel's writeback, tens of seconds of events
  // that a power cut could take although their data was safe.
  if (index_dirty_) {
    if (file_sync_(idx_.get()) != 0) return false;
    index_dirty_ = false;
  }
  return true;
}

bool WriteChunkFile::flush_index() {
  if (pending_index_.empty()) return true;
  std::size_t done = write_all(idx_.get(), pending_index_.data(), pending_index_.size());
  if (done > 0) index_dirty_ = true;
  pending_index_.erase(pending_index_.begin(), pending_index_.begin() + std::ptrdiff_t(done));
  return pending_index_.empty();
}

// Adds bytes at the end of the chunk, through the buffer or straight to the file. It does not
// advance last_event_offset_; the callers do that once it has succeeded.
bool WriteChunkFile::append(const std::uint8_t* data, std::size_t n) {
  if (buffered_ + n > kChunkWriteBufferSize && !flush_buffer()) return false;
  // The buffer is empty here: with anything in it, a run this long would have passed the limit
  // above and forced a flush. Writing directly therefore keeps the bytes in order.
  if (n >= kChunkWriteBufferSize) {
    if (write_all(bin_.get(), data, n) == n) return true;
    // Step back over a partly written event, so the next one lands where its entry says.
    (void)::lseek(bin_.get(), off_t(last_event_offset_), SEEK_SET);
    return false;
  }
  if (n > 0) std::memcpy(buffer_->data() + buffered_, data, n);
  buffered_ += n;
  return true;
}

tl::expected<void, AcquisitionError> WriteChunkFile::write_metadata(
    std::span<const std::uint8_t> bytes) {
  using K = AcquisitionError::Kind;
  if (metadata_written_) return tl::unexpected(K::MetadataAlreadyWritten);
  if (bytes.size() > UINT32_MAX) return tl::unexpected(K::CreationError);
  std::uint8_t header[8];
  put_u32(header, 1);
  put_u32(header + 4, std::uint32_t(bytes.size()));
  if (!append(header, sizeof header) || !append(bytes.data(), bytes.size()) || !flush_buffer())
    return tl::unexpected(AcquisitionError::os(K::CreationError, errno));
  last_event_offset_ = 8 + bytes.size();
  listed_end_ = last_event_offset_;
  metadata_written_ = true;
  return {};
}

tl::expected<void, AcquisitionError> WriteChunkFile::allocate() {
  if (allocated_) return {};
  log::Span span(log::Level::Info, kTarget, "allocate");
  if (span.enabled()) span.record(log::field("self", describe()));
  TARN_DEBUG(kTarget, &span,
             fmt::format("Allocating chunk with capacity {} MB", capacity_ / 1000000));
  if (capacity_ > std::uint64_t(INT64_MAX) || ::ftruncate(resize_.get(), off_t(capacity_)) != 0) {
    const int err = capacity_ > std::uint64_t(INT64_MAX) ? EFBIG : errno;
    AcquisitionError e = AcquisitionError::os(AcquisitionError::Kind::WriteError, err);
    TARN_ERROR(kTarget, &span, "", log::field("error", e.message()),
               log::field("reason", e.detail()));
    return tl::unexpected(e);
  }
  allocated_ = true;
  return {};
}

tl::expected<void, AcquisitionError> WriteChunkFile::write(std::span<const std::uint8_t> event) {
  using K = AcquisitionError::Kind;
  if (!metadata_written_) return tl::unexpected(K::MetadataMissing);
  const std::uint64_t n = event.size();
  if (last_event_offset_ >= capacity_ || n >= capacity_ - last_event_offset_)
    return tl::unexpected(K::FullChunk);
  if (auto r = allocate(); !r) return r;

  std::uint8_t entry[kIndexEntrySize];
  put_u32(entry, std::uint32_t(last_event_offset_));
  put_u32(entry + 4, std::uint32_t(n));

  // The entry waits until the event's bytes are in the file: an event larger than the
  // buffer goes straight there, a smaller one waits in the buffer for the next flush. A
  // durable entry waits further, for the sync of its group.
  if (!append(event.data(), event.size()))
    return tl::unexpected(AcquisitionError::os(K::WriteError, errno));
  last_event_offset_ += n;
  if (pending_index_.empty()) group_started_ = std::chrono::steady_clock::now();
  pending_index_.insert(pending_index_.end(), entry, entry + sizeof entry);
  const bool flushed = durable_ ? !group_due() || flush_group() : buffered_ != 0 || flush_index();
  if (!flushed) return tl::unexpected(AcquisitionError::os(K::WriteError, errno));
  return {};
}

tl::expected<void, AcquisitionError> WriteChunkFile::truncate() {
  log::Span span(log::Level::Info, kTarget, "truncate");
  if (span.enabled()) span.record(log::field("self", describe()));
  TARN_DEBUG(kTarget, &span, "Finalizing chunk");
  bool failed = durable_ ? !flush_group() : !flush_buffer();
  int err = failed ? errno : 0;
  // Cut even when the buffer could not be written out: the file ends where its bytes end, so
  // a full disk does not leave the chunk at its pre-allocated size. What the file holds is
  // everything before the buffered tail.
  const std::uint64_t end = last_event_offset_ - buffered_;
  if (end > std::uint64_t(INT64_MAX)) {
    if (!failed) err = EFBIG;
    failed = true;
  } else if (::ftruncate(resize_.get(), off_t(end)) != 0) {
    if (!failed) err = errno;
    failed = true;
  }
  if (failed) {
    AcquisitionError e = AcquisitionError::os(AcquisitionError::Kind::WriteError, err);
    TARN_ERROR(kTarget, &span, "", log::field("error", e.message()),
               log::field("reason", e.detail()));
    return tl::unexpected(e);
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Reader

tl::expected<std::optional<ReadChunkFile>, AcquisitionError> ReadChunkFile::open_if_present(
    const std::filesystem::path& dir, std::uint64_t chunk) {
  auto bin = open_regular_file(chunk_data_path(dir, chunk), O_RDONLY);
  if (!bin) {
    // Something other than a regular file in the chunk's place is an error, while any other
    // failure to open counts as no chunk here.
    if (bin.error().not_regular()) return tl::unexpected(AcquisitionError::Kind::InvalidPath);
    return std::nullopt;
  }
  auto idx = open_regular_file(chunk_index_path(dir, chunk), O_RDONLY);
  if (!idx) {
    if (idx.error().not_regular()) return tl::unexpected(AcquisitionError::Kind::InvalidPath);
    // The writer creates the .bin before the .idx, so a reader arriving between the two sees no
    // chunk yet.
    return std::nullopt;
  }
  return ReadChunkFile(std::move(*bin), std::move(*idx));
}

tl::expected<ReadChunkFile, AcquisitionError> ReadChunkFile::open_with_index(
    const std::filesystem::path& dir, std::uint64_t chunk) {
  auto opened = open_if_present(dir, chunk);
  if (!opened) return tl::unexpected(opened.error());
  // Callers of this variant expect the chunk to exist, so its absence becomes an error.
  if (!*opened) return tl::unexpected(AcquisitionError::Kind::InvalidPath);
  return std::move(**opened);
}

tl::expected<std::uint64_t, AcquisitionError> ReadChunkFile::len() const {
  struct stat st;
  if (::fstat(idx_.get(), &st) != 0) return tl::unexpected(AcquisitionError::Kind::InvalidPath);
  // The division rounds down, so an entry that is only partly written is not counted. The size is
  // asked anew at each call and thus follows a writer that is still appending.
  return std::uint64_t(st.st_size) / kIndexEntrySize;
}

tl::expected<EventExtent, AcquisitionError> ReadChunkFile::extent(std::uint64_t k) const {
  using K = AcquisitionError::Kind;
  if (k > (UINT64_MAX - kIndexEntrySize) / kIndexEntrySize)
    return tl::unexpected(K::IndexOutOfBounds);
  std::uint8_t entry[kIndexEntrySize];
  ssize_t r = pread_all(idx_.get(), entry, sizeof entry, k * kIndexEntrySize);
  if (r < 0) return tl::unexpected(K::InvalidPath);
  if (std::size_t(r) < sizeof entry) return tl::unexpected(K::IndexOutOfBounds);
  const std::uint64_t offset = get_u32(entry);
  const std::uint64_t length = get_u32(entry + 4);
  const std::uint64_t end = offset + length;  // both below 2^32: cannot overflow

  // Check the entry before anything is allocated for it, so a damaged entry costs nothing: no
  // writer puts more than a chunk's capacity into one event, whatever size a (sparse) data
  // file claims. The data file's size is remembered because it rarely changes.
  if (length > kDefaultChunkCapacity) {
    return tl::unexpected(AcquisitionError(
        K::IndexOutOfBounds, fmt::format("entry {} claims {} bytes, more than a chunk holds ({})",
                                         k, length, kDefaultChunkCapacity)));
  }
  if (end > known_data_size_.load(std::memory_order_relaxed)) {
    struct stat st;
    if (::fstat(bin_.get(), &st) != 0) return tl::unexpected(K::InvalidPath);
    known_data_size_.store(std::uint64_t(st.st_size), std::memory_order_relaxed);
    if (end > std::uint64_t(st.st_size)) {
      return tl::unexpected(AcquisitionError(
          K::IndexOutOfBounds,
          fmt::format("entry {} ends at byte {}, past the end of the data file ({} bytes)", k, end,
                      st.st_size)));
    }
  }
  return EventExtent{offset, length};
}

tl::expected<void, AcquisitionError> ReadChunkFile::read_data(std::uint64_t offset,
                                                              std::span<std::uint8_t> out) const {
  if (out.empty()) return {};
  const ssize_t r = pread_all(bin_.get(), out.data(), out.size(), offset);
  if (r < 0) return tl::unexpected(AcquisitionError::Kind::InvalidPath);
  // The file was cut shorter since its size was remembered.
  if (std::size_t(r) < out.size()) return tl::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
  return {};
}

tl::expected<Bytes, AcquisitionError> ReadChunkFile::get(std::uint64_t k) const {
  auto where = extent(k);
  if (!where) return tl::unexpected(where.error());
  Bytes out(where->length);
  auto read = read_data(where->offset, out);
  if (!read) return tl::unexpected(read.error());
  return out;
}

// An atomic cannot be moved, so its value is read and carried over. No other thread may be using
// the source meanwhile.
ReadChunkFile::ReadChunkFile(ReadChunkFile&& o) noexcept
    : bin_(std::move(o.bin_)),
      idx_(std::move(o.idx_)),
      known_data_size_(o.known_data_size_.load(std::memory_order_relaxed)) {}

}  // namespace tarn
