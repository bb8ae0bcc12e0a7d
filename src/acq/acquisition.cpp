/*
 * Manages acquisitions, each a directory that counts as one when it holds the metadata file;
 * opening, creating, moving and listing all rest on that one check. Creation prepares the
 * directory under a staging name, moves it into place and then goes through the normal open. Event
 * reads and counts are passed to a chunk index cache bound to the path, so the path and the cache
 * have to change together. Metadata and misc data are read and written as whole files, while sizes
 * come from a recursive walk of the directory.
 */
#include "acq/acquisition.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "acq/chunk_file.h"
#include "acq/chunk_index_cache.h"
#include "acq/file_io.h"
#include "base/utf8.h"
#include "logging/log.h"

namespace tarn {
namespace {

constexpr std::string_view kTarget = "tarnstore::acquisition";

// The debug format adds quotes and escapes control characters, so a path containing a newline
// still takes one log line.
std::string quoted(const std::filesystem::path& p) { return fmt::format("{:?}", p.string()); }

}  // namespace

// Does not look at the disk; open makes the check first. The cache is built from path_ because the
// argument has been moved from by then, so path_ must stay declared before chunks_.
Acquisition::Acquisition(std::filesystem::path path)
    : path_(std::move(path)), chunks_(std::make_shared<ChunkIndexCache>(path_)) {}

namespace {

// Why `path` is no acquisition (the system's words where a call failed); none when it is one.
std::optional<std::string> not_an_acquisition(const std::filesystem::path& path) {
  struct stat st;
  // stat follows symbolic links, so a link to an acquisition directory is accepted as well.
  if (::stat(path.c_str(), &st) != 0) return os_error_text(errno);
  if (!S_ISDIR(st.st_mode)) return std::string("not a directory");
  // Only the presence of the metadata file is tested. Whether its text parses shows up later, in
  // metadata().
  if (::stat((path / kMetadataFileName).c_str(), &st) != 0) {
    return fmt::format("{}: {}", kMetadataFileName, os_error_text(errno));
  }
  return std::nullopt;
}

}  // namespace

// Building the path and the reason text allocates memory and may throw; since this function is
// noexcept, such a failure is answered with false.
bool is_acquisition(const std::filesystem::path& path) noexcept {
  try {
    return !not_an_acquisition(path);
  } catch (...) {
    return false;
  }
}

tl::expected<Acquisition, AcquisitionError> Acquisition::open(std::filesystem::path path) {
  if (auto why = not_an_acquisition(path)) {
    return tl::unexpected(AcquisitionError(AcquisitionError::Kind::InvalidPath, std::move(*why)));
  }
  return Acquisition(std::move(path));
}

tl::expected<Acquisition, AcquisitionError> Acquisition::create(std::filesystem::path root,
                                                                const Metadata& metadata) {
  using K = AcquisitionError::Kind;
  log::Span span(log::Level::Info, kTarget, "create");
  if (span.enabled()) span.record(log::field("root", quoted(root)));
  // Every failing exit of create passes through here, directly or by way of mkdir_error, so each
  // is logged once inside the span before it is returned.
  auto failed = [&](AcquisitionError e) {
    TARN_ERROR(kTarget, &span, "", log::field("error", e.message()));
    return tl::unexpected(std::move(e));
  };
  TARN_DEBUG(kTarget, &span, fmt::format("Creating acquisition: {}", quoted(root)));

  auto text = metadata.to_yaml();
  if (!text) return failed(AcquisitionError(K::InvalidMetadata, text.error().detail()));
  // The directory is made under a temporary name and renamed into place only once it holds
  // its metadata, so that no reader and no failure ever leaves a directory without one.
  std::filesystem::path target = root;
  // A trailing separator leaves an empty file name: "runs/a/" becomes "runs/a". Without this,
  // parent_path() below would give "runs/a" itself, and the staging directory would be placed
  // inside a target that does not exist yet.
  if (!target.has_filename()) target = target.parent_path();
  // Why a directory could not be made: taken, a place where none can be made, or (a full
  // disk, a failing device) a creation that failed for reasons other than the name.
  auto mkdir_error = [&](int err) {
    const bool resources =
        err == ENOSPC || err == EDQUOT || err == EIO || err == EMLINK || err == ENOMEM;
    return failed(AcquisitionError(err == EEXIST ? K::AlreadyExists
                                   : resources   ? K::CreationError
                                                 : K::InvalidPath,
                                   os_error_text(err)));
  };
  // A target that exists already is refused before any work, as the rename would refuse it.
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link also counts as taken. This is only an
  // early answer; a target that appears after it is caught by the no-replace rename or by the
  // mkdir of the fallback.
  if (::lstat(target.c_str(), &st) == 0) return mkdir_error(EEXIST);
  // A staging name left by a killed process of the same pid is passed over, not taken for
  // the target existing.
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path staging;
  // Starts as EEXIST so that the loop is entered. Zero means the directory was made, and any other
  // error ends the attempts at once, since another name would not help.
  int made = EEXIST;
  for (int attempt = 0; attempt < 16 && made == EEXIST; ++attempt) {
    // Staging lies beside the target, so that the rename stays within one directory. For "runs/a",
    // pid 812 and a counter of 0 it is "runs/.tarn-new-812-0"; the atomic counter gives threads of
    // one process different names.
    staging =
        target.parent_path() / fmt::format(".tarn-new-{}-{}", ::getpid(), counter.fetch_add(1));
    made = ::mkdir(staging.c_str(), 0777) == 0 ? 0 : errno;
  }
  if (made != 0) return mkdir_error(made);
  // Cleanup after a failure. If the removal fails too, that is only logged, and the caller still
  // gets the error that caused it.
  auto discard = [&] {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    if (ec) {
      TARN_WARN(kTarget, &span,
                fmt::format("Could not remove the unfinished directory {}: {}", quoted(staging),
                            os_error_text(ec.value())));
    }
  };
  auto written = replace_whole_file(
      staging / kMetadataFileName,
      std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  if (!written) {
    discard();
    return failed(AcquisitionError(K::CreationError, fmt::format("{}: {}", kMetadataFileName,
                                                                 os_error_text(written.error()))));
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved before discard(), whose own system calls may overwrite errno.
    const int err = errno;
    discard();
    // EINVAL and ENOSYS lead to the fallback; other errors are final, with ENOTEMPTY reported as
    // an existing target. The plain mkdir in the fallback also refuses a name that is taken, so
    // the remove_all further down can only hit a directory made by this call.
    if (err != EINVAL && err != ENOSYS) return mkdir_error(err == ENOTEMPTY ? EEXIST : err);
    // A file system without the no-replace rename: made in place, removed again on failure.
    if (::mkdir(target.c_str(), 0777) != 0) return mkdir_error(errno);
    auto in_place = replace_whole_file(
        target / kMetadataFileName,
        std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    if (!in_place) {
      std::error_code ec;
      std::filesystem::remove_all(target, ec);
      if (ec) {
        TARN_WARN(kTarget, &span,
                  fmt::format("Could not remove the unfinished directory {}: {}", quoted(target),
                              os_error_text(ec.value())));
      }
      return failed(AcquisitionError(
          K::CreationError,
          fmt::format("{}: {}", kMetadataFileName, os_error_text(in_place.error()))));
    }
  }
  // Opens root as the caller wrote it, not the trimmed target, so path_ may keep a trailing
  // separator; name() copes with that.
  auto opened = open(std::move(root));
  if (!opened) return failed(opened.error());
  return opened;
}

tl::expected<std::string, AcquisitionNameError> Acquisition::name() const {
  // The last component that names something: trailing separators and "." are skipped, a
  // final ".." or a bare root names nothing.
  std::string last;
  bool found = false;
  // For "/data/run7/." the parts are "/", "data", "run7" and ".", so last ends as "run7". For
  // "run7/.." it ends as "..", which is rejected below, and an empty path or "." leaves found
  // false.
  for (const auto& part : path_) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    last = s;
    found = true;
  }
  if (!found || last == ".." || last == "/") return tl::unexpected(AcquisitionNameError::NoName);
  if (!is_valid_utf8(last)) return tl::unexpected(AcquisitionNameError::NotUtf8);
  return last;
}

// A file that cannot be read and one that is not valid UTF-8 give the same error, so callers
// cannot tell them apart.
tl::expected<std::string, AcquisitionError> Acquisition::metadata_str() const {
  auto bytes = read_whole_file(path_ / kMetadataFileName);
  if (!bytes) return tl::unexpected(AcquisitionError::access("failed to read metadata"));
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text))
    return tl::unexpected(AcquisitionError::access("failed to read metadata"));
  return text;
}

tl::expected<Metadata, MetadataError> Acquisition::metadata() const {
  auto text = metadata_str();
  // A failed read is reported as InvalidFormat too, and its cause is dropped; metadata_str()
  // returns the access error instead.
  if (!text) return tl::unexpected(MetadataError(MetadataError::Kind::InvalidFormat));
  return Metadata::from_yaml(*text);
}

namespace {

// The two sums differ for sparse files, which occupy less than their length, and for preallocated
// ones, which may occupy more.
struct DirUsage {
  std::uint64_t apparent = 0;
  std::uint64_t blocks = 0;  // 512-byte units
};

// Adds up the tree depth first and gives up at the first error, so a partial sum is never
// returned. The directories' own sizes are left out, and a file with several hard links counts
// once per name. One directory handle stays open per level of nesting.
tl::expected<DirUsage, std::error_code> dir_usage(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return tl::unexpected(std::error_code(errno, std::generic_category()));
  DirUsage total;
  std::error_code failure;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(d);
    if (!entry) {
      if (errno != 0) failure = std::error_code(errno, std::generic_category());
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto child = dir / entry->d_name;
    struct stat st;
    // Links are counted as themselves and not followed, so a link back to a parent cannot make the
    // recursion endless.
    if (::lstat(child.c_str(), &st) != 0) {
      failure = std::error_code(errno, std::generic_category());
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      auto sub = dir_usage(child);
      if (!sub) {
        failure = sub.error();
        break;
      }
      total.apparent += sub->apparent;
      total.blocks += sub->blocks;
    } else {
      total.apparent += std::uint64_t(st.st_size);
      total.blocks += std::uint64_t(st.st_blocks);
    }
  }
  ::closedir(d);
  // Errors leave the loop by break, not by return, so that the handle is closed on every path; the
  // error code was stored before closedir could change errno.
  if (failure) return tl::unexpected(failure);
  return total;
}

}  // namespace

tl::expected<std::uint64_t, std::error_code> dir_size(const std::filesystem::path& dir) {
  return dir_usage(dir).map([](const DirUsage& u) { return u.apparent; });
}

tl::expected<std::uint64_t, AcquisitionError> Acquisition::total_size() const {
  auto size = dir_size(path_);
  if (!size) return tl::unexpected(AcquisitionError::access("failed to read acquisition"));
  return *size;
}

tl::expected<AcquisitionSpace, AcquisitionError> Acquisition::space() const {
  auto usage = dir_usage(path_);
  if (!usage) return tl::unexpected(AcquisitionError::access("failed to read acquisition"));
  // st_blocks counts units of 512 bytes whatever the block size of the file system, hence the
  // factor.
  AcquisitionSpace space{.used = usage->apparent, .allocated = usage->blocks * 512};
  // The chunks as readers count them: up to the first one that cannot be opened.
  for (std::uint64_t chunk = 0;; ++chunk) {
    auto end = chunk_content_end(path_, chunk);
    if (!end) break;
    std::error_code ec;
    const auto size = std::filesystem::file_size(chunk_data_path(path_, chunk), ec);
    // Takes the part of a chunk file beyond its content out of used: a file of 1000 bytes whose
    // content ends at 600 lowers it by 400. The files may grow after the walk above, so the amount
    // is capped at used to keep the unsigned value from wrapping. A chunk whose size cannot be
    // read is left as counted.
    if (!ec && size > *end) space.used -= std::min<std::uint64_t>(size - *end, space.used);
  }
  return space;
}

tl::expected<void, AcquisitionError> Acquisition::move_to(std::filesystem::path destination) {
  using K = AcquisitionError::Kind;
  if (auto why = not_an_acquisition(path_)) {
    return tl::unexpected(AcquisitionError(K::InvalidPath, std::move(*why)));
  }
  if (::rename(path_.c_str(), destination.c_str()) != 0) {
    // Kept in a variable because formatting and logging below may change errno before it is used
    // again.
    int err = errno;
    if (err == EEXIST)
      return tl::unexpected(AcquisitionError(K::AlreadyExists, os_error_text(err)));
    TARN_ERROR(kTarget, nullptr,
               fmt::format("Failed to move acquisition from {} to {} due to {}", quoted(path_),
                           quoted(destination), os_error_text(err)));
    return tl::unexpected(AcquisitionError(K::Unknown, os_error_text(err)));
  }
  TARN_INFO(kTarget, nullptr,
            fmt::format("Moved acquisition from {} to {}", quoted(path_), quoted(destination)));
  // Reached only after the rename succeeded; on failure the object keeps its old path and cache.
  // The cache is tied to the directory it was built for, so a new one is made for the new path.
  path_ = std::move(destination);
  chunks_ = std::make_shared<ChunkIndexCache>(path_);
  return {};
}

std::uint64_t Acquisition::chunk_count() const { return chunks_->chunk_count(); }

// Can be const because it acts on the cache behind the pointer and leaves the members of this
// object alone.
void Acquisition::close() const { chunks_->close(); }

bool Acquisition::closed() const { return chunks_->closed(); }

tl::expected<std::uint64_t, AcquisitionError> Acquisition::len() const { return chunks_->len(); }

tl::expected<Bytes, AcquisitionError> Acquisition::get(std::uint64_t index) const {
  return chunks_->get(index);
}

tl::expected<StoredEvent, AcquisitionError> Acquisition::find(std::uint64_t index) const {
  return chunks_->find(index);
}

// Looks at the direct entries of root only and skips those that do not open as acquisitions. A
// root that cannot be read gives an empty list, and an error on the way ends the listing with what
// was found so far. The order is whatever the directory yields, so callers that need one must
// sort.
std::vector<Acquisition> list_acquisitions(const std::filesystem::path& root) {
  std::vector<Acquisition> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return found;
  const std::filesystem::directory_iterator end;
  while (it != end) {
    if (auto acq = Acquisition::open(root / it->path().filename()))
      found.push_back(std::move(*acq));
    it.increment(ec);
    if (ec) break;
  }
  return found;
}

tl::expected<Bytes, AcquisitionError> Acquisition::misc_data(MiscDataKind kind) const {
  auto bytes = read_whole_file(path_ / to_string(kind));
  if (!bytes) {
    // A file that was never stored gets its own error kind, so callers can tell absence from a
    // failed read.
    if (bytes.error().missing()) return tl::unexpected(AcquisitionError::Kind::NoSuchMiscData);
    return tl::unexpected(AcquisitionError::access(bytes.error().text()));
  }
  return std::move(*bytes);
}

tl::expected<void, AcquisitionError> Acquisition::set_misc_data(
    MiscDataKind kind, std::span<const std::uint8_t> bytes) const {
  // The new bytes replace the earlier content whole, under the same file name that misc_data
  // reads.
  auto replaced = replace_whole_file(path_ / to_string(kind), bytes);
  if (!replaced)
    return tl::unexpected(
        AcquisitionError(AcquisitionError::Kind::WriteError, os_error_text(replaced.error())));
  return {};
}

}  // namespace tarn
