/*
 * Clears away what killed writers leave on disk and collects the outcome as `Repair` records,
 * going on after a failed step instead of returning an error. `repair_for_writing` deletes stale
 * temporaries in one acquisition directory, then walks its chunks upward from 0, mending pairs
 * until it meets a number that lacks two regular files. `sweep_output_root` works one level
 * higher, under the root's namespace mutex: stale staging directories go first, then the
 * temporaries of the acquisitions below. A leftover's age plays no part; the pid in its name
 * decides whether it is stale.
 */
#include "acq/crash_repair.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "acq/acquisition.h"
#include "acq/chunk_file.h"
#include "acq/file_io.h"
#include "acq/namespace_lock.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using Action = Repair::Action;

constexpr std::string_view kStagingPrefix = ".tarn-new-";

// Whether `pid` names a process that still runs (one we may not signal runs too).
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// `err` arrives by value, so the caller's errno is captured before the formatting here can change
// it. The byte count stays 0 because nothing was released.
Repair failed(const fs::path& path, std::string_view step, int err, std::uint64_t chunk = 0) {
  return Repair{Action::Failed, path, chunk, 0, fmt::format("{}: {}", step, os_error_text(err))};
}

// What stands at `path`, not following a final link.
struct Entry {
  enum class Type { Missing, Regular, Other } type = Type::Missing;
  std::uint64_t size = 0;
};

// A failed lstat of whatever cause reads as `Missing`. A link, directory or FIFO reads as `Other`
// with size 0, so the size means something for `Regular` alone.
Entry look_at(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return {Entry::Type::Other, 0};
  return {Entry::Type::Regular, std::uint64_t(st.st_size)};
}

// Where the header and metadata of the data file `bin` end, never beyond its size.
tl::expected<std::uint64_t, int> header_end(const fs::path& bin, std::uint64_t size) {
  auto file = open_regular_file(bin, O_RDONLY);
  if (!file) return tl::unexpected(file.error().error);
  std::uint8_t header[8];
  std::size_t got = 0;
  // pread may return fewer bytes than asked or be interrupted, so the loop goes on until it has 8
  // bytes or the file ends.
  while (got < sizeof header) {
    const ssize_t r = ::pread(file->get(), header + got, sizeof header - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return tl::unexpected(errno);
    if (r == 0) break;
    got += std::size_t(r);
  }
  // A file too short for its header holds no events. Returning its full size makes
  // `repair_lone_data` take the branch that removes it.
  if (got < sizeof header) return size;
  // Bytes 4 to 7 hold the metadata length, low byte first. They are widened to 64 bits before
  // shifting, so adding 8 cannot overflow. A length of 20 gives an end of 28; in a file of 25
  // bytes, whose metadata was cut short, the result is 25.
  const std::uint64_t length = std::uint64_t(header[4]) | std::uint64_t(header[5]) << 8 |
                               std::uint64_t(header[6]) << 16 | std::uint64_t(header[7]) << 24;
  return std::min(size, 8 + length);
}

// The last chunk's data file without index: removed when it holds no event bytes, else cut
// back to its header and metadata and given an empty index.
void repair_lone_data(const fs::path& dir, std::uint64_t chunk, std::uint64_t size,
                      std::vector<Repair>& done) {
  const auto bin = chunk_data_path(dir, chunk);
  const auto idx = chunk_index_path(dir, chunk);
  auto end = header_end(bin, size);
  if (!end)
    return done.push_back(
        failed(bin, "reading the header of a data file without index", end.error(), chunk));
  // Nothing follows the metadata, so no event bytes are lost by removing the file. With 20 bytes
  // of metadata, a 28-byte file is removed, while one pre-allocated to 500000000 bytes is cut to
  // 28 and reported with 499999972 bytes.
  if (*end >= size) {
    if (::unlink(bin.c_str()) != 0)
      return done.push_back(failed(bin, "removing a data file without index", errno, chunk));
    return done.push_back({Action::RemovedLoneData, bin, chunk, size, {}});
  }
  // The cut comes before the index is made. If the process dies between the two, the next run
  // finds a file that ends with its metadata and removes it.
  auto file = open_regular_file(bin, O_WRONLY);
  if (!file)
    return done.push_back(
        failed(bin, "cutting a data file without index", file.error().error, chunk));
  if (::ftruncate(file->get(), off_t(*end)) != 0)
    return done.push_back(failed(bin, "cutting a data file without index", errno, chunk));
  // Exclusive: should an index have appeared meanwhile, it is not replaced.
  FileHandle made(::open(idx.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!made)
    return done.push_back(failed(idx, "making the index of a data file without one", errno, chunk));
  done.push_back({Action::AddedEmptyIndex, bin, chunk, size - *end, {}});
}

// Mends a chunk that has both files. The two steps are reported separately, so one chunk can add
// two records, and a failure in the index does not keep the data file from being handled.
void repair_pair(const fs::path& dir, std::uint64_t chunk, std::uint64_t index_size,
                 std::vector<Repair>& done) {
  const auto idx = chunk_index_path(dir, chunk);
  // An index of 20 bytes holds two whole entries and 4 stray bytes, so it is cut to 16. Left in
  // place, the stray bytes would shift entries appended after them off their 8-byte boundaries.
  if (const auto partial = index_size % kIndexEntrySize; partial != 0) {
    auto file = open_regular_file(idx, O_WRONLY);
    if (!file) {
      done.push_back(failed(idx, "cutting a partial index entry", file.error().error, chunk));
    } else if (::ftruncate(file->get(), off_t(index_size - partial)) != 0) {
      done.push_back(failed(idx, "cutting a partial index entry", errno, chunk));
    } else {
      done.push_back({Action::CutPartialEntry, idx, chunk, partial, {}});
    }
  }
  // Relies on no writer having this chunk open: a live writer's pre-allocated space would be cut
  // off as well.
  auto cut = cut_chunk_to_content(dir, chunk);
  const auto bin = chunk_data_path(dir, chunk);
  if (!cut) {
    done.push_back(
        {Action::Failed, bin, chunk, 0,
         fmt::format("cutting a data file back to its content: {}", cut.error().diagnostic())});
  } else if (*cut > 0) {
    done.push_back({Action::CutDataTail, bin, chunk, *cut, {}});
  }
}

// The size serves the report alone, so a failure to measure it counts as 0 and does not stop the
// removal.
std::uint64_t bytes_beneath(const fs::path& dir) {
  auto size = dir_size(dir);
  return size ? *size : 0;
}

// The pid of a staging directory name ".tarn-new-<pid>-<n>"; none for any other name.
std::optional<pid_t> staging_pid(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return std::nullopt;
  name.remove_prefix(kStagingPrefix.size());
  long long pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // Zero and negative values must not get through, since `kill` takes them as process groups, not
  // as one process. The upper bound keeps the cast to `pid_t` from changing the number.
  if (ec != std::errc() || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  std::string_view rest(end, std::size_t(name.data() + name.size() - end));
  std::uint64_t n = 0;
  // What follows the pid must be a dash and at least one digit, with nothing after the number.
  // ".tarn-new-123-4" gives 123; ".tarn-new-123", ".tarn-new-123-" and ".tarn-new-123-4x" give
  // none, so such directories are left alone.
  if (rest.size() < 2 || rest.front() != '-') return std::nullopt;
  const auto [n_end, n_ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), n);
  if (n_ec != std::errc() || n_end != rest.data() + rest.size()) return std::nullopt;
  return pid_t(pid);
}

// The names directly inside `dir`; nothing when it cannot be read.
std::vector<std::string> names_in(const fs::path& dir) {
  // The names are gathered before the callers delete anything, so no directory is changed while it
  // is being iterated. An error midway ends the list with the names found so far.
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

}  // namespace

// True where something failed, was left in place for someone to look at, or had unlisted bytes cut
// off. The other actions are routine cleaning.
bool Repair::warning() const {
  switch (action) {
    case Action::AddedEmptyIndex:
    case Action::KeptOrphanIndex:
    case Action::KeptDataWithoutIndex:
    case Action::Failed: return true;
    default: return false;
  }
}

std::string Repair::describe() const {
  // The debug format quotes the path and escapes control characters, so an odd file name cannot
  // break up a log line.
  const auto where = fmt::format("{:?}", path.string());
  switch (action) {
    case Action::CutDataTail:
      return fmt::format(
          "Cut chunk {} back to its content, releasing {} bytes left allocated by "
          "an earlier writer",
          chunk, bytes);
    case Action::CutPartialEntry:
      return fmt::format("Cut the partial entry at the end of the index of chunk {}: {} bytes cut",
                         chunk, bytes);
    case Action::AddedEmptyIndex:
      return fmt::format(
          "Chunk {} had a data file without index: its {} bytes after the header and metadata "
          "could not be listed and were cut off, and an empty index was made",
          chunk, bytes);
    case Action::RemovedLoneData:
      return fmt::format(
          "Chunk {} had a data file without index and without events: removed it ({} bytes)", chunk,
          bytes);
    case Action::RemovedEmptyIndex:
      return fmt::format(
          "Chunk {} had an index without data file that listed no event: removed it ({} bytes)",
          chunk, bytes);
    case Action::KeptOrphanIndex:
      return fmt::format(
          "Chunk {} has an index without data file that lists events ({} bytes): left as it is, "
          "and no chunk {} can be written until it is moved away",
          chunk, bytes, chunk);
    case Action::KeptDataWithoutIndex:
      return fmt::format(
          "Chunk {} has a data file without index but later chunks follow ({} bytes): left as it "
          "is",
          chunk, bytes);
    case Action::RemovedTemporary:
      return fmt::format("Removed the stale temporary file {} ({} bytes)", where, bytes);
    case Action::RemovedStaging:
      return fmt::format("Removed the stale directory {} of an unfinished create ({} bytes)", where,
                         bytes);
    case Action::Failed: return fmt::format("Could not repair {}: {}", where, reason);
  }
  // Reached when `action` holds none of the listed values.
  return where;
}

// Takes no lock itself: the caller must make sure that no writer has a chunk in `dir` open. An
// empty result means that nothing was changed and no problem was recorded.
std::vector<Repair> repair_for_writing(const fs::path& dir) {
  std::vector<Repair> done = remove_stale_temporaries(dir);
  for (std::uint64_t chunk = 0;; ++chunk) {
    const auto bin_path = chunk_data_path(dir, chunk);
    const auto idx_path = chunk_index_path(dir, chunk);
    const Entry bin = look_at(bin_path);
    const Entry idx = look_at(idx_path);
    using T = Entry::Type;
    // Entries that are not regular files are neither touched nor recorded, and the walk ends
    // there.
    if (bin.type == T::Other || idx.type == T::Other) break;
    if (bin.type == T::Missing && idx.type == T::Missing) break;
    if (bin.type == T::Regular && idx.type == T::Regular) {
      repair_pair(dir, chunk, idx.size, done);
      continue;
    }
    if (bin.type == T::Regular) {
      // The data file may be altered only when nothing stands at the next number. Even a link or
      // directory there counts as a later chunk, and the file is then kept whole.
      const bool last = look_at(chunk_data_path(dir, chunk + 1)).type == T::Missing &&
                        look_at(chunk_index_path(dir, chunk + 1)).type == T::Missing;
      if (last) {
        repair_lone_data(dir, chunk, bin.size, done);
      } else {
        done.push_back({Action::KeptDataWithoutIndex, bin_path, chunk, bin.size, {}});
      }
      break;
    }
    // Fewer than 8 bytes cannot hold a whole entry, so no event is listed and the index can go.
    // From 8 bytes on it names at least one event and is kept.
    if (idx.size < kIndexEntrySize) {
      if (::unlink(idx_path.c_str()) != 0) {
        done.push_back(failed(idx_path, "removing an index without data file", errno, chunk));
      } else {
        done.push_back({Action::RemovedEmptyIndex, idx_path, chunk, idx.size, {}});
      }
    } else {
      done.push_back({Action::KeptOrphanIndex, idx_path, chunk, idx.size, {}});
    }
    break;
  }
  return done;
}

std::vector<Repair> remove_stale_temporaries(const fs::path& dir) {
  std::vector<Repair> done;
  const pid_t self = ::getpid();
  for (const auto& name : names_in(dir)) {
    const auto parsed = parse_temporary_name(name);
    if (!parsed) continue;
    // A pid of 0 names no process to ask about and counts as stale. So does this process's own
    // pid, so the caller must not have a temporary of its own in progress in `dir`.
    if (parsed->pid != 0 && parsed->pid != self && alive(parsed->pid)) continue;
    const auto path = dir / name;
    const Entry entry = look_at(path);
    if (entry.type != Entry::Type::Regular) continue;
    if (::unlink(path.c_str()) != 0) {
      // ENOENT means that the file vanished after `look_at`; the goal is reached, and no record is
      // made.
      if (errno != ENOENT) done.push_back(failed(path, "removing a stale temporary file", errno));
      continue;
    }
    done.push_back({Action::RemovedTemporary, path, 0, entry.size, {}});
  }
  return done;
}

std::vector<Repair> remove_stale_staging(const fs::path& root) {
  std::vector<Repair> done;
  const pid_t self = ::getpid();
  for (const auto& name : names_in(root)) {
    const auto pid = staging_pid(name);
    // Unlike temporaries, directories with this process's own pid are spared, since another thread
    // may still be filling one.
    if (!pid || *pid == self || alive(*pid)) continue;
    const auto path = root / name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Measured before the removal, as afterwards there is nothing left to measure.
    const auto bytes = bytes_beneath(path);
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
      done.push_back(
          Repair{Action::Failed, path, 0, 0,
                 fmt::format("removing a stale staging directory: {}", os_error_text(ec.value()))});
      continue;
    }
    done.push_back({Action::RemovedStaging, path, 0, bytes, {}});
  }
  return done;
}

std::optional<std::vector<Repair>> sweep_output_root(const fs::path& root) {
  // Does not wait for the mutex. `nullopt` says that it was held elsewhere and nothing was looked
  // at, whereas an empty list says that the sweep ran and had nothing to report. The lock is kept
  // until the return, covering both passes.
  std::unique_lock lock(namespace_mutex(root), std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  std::vector<Repair> done = remove_stale_staging(root);
  for (const auto& name : names_in(root)) {
    const auto dir = root / name;
    // A link may lead out of the root, whose lock does not cover what lies there.
    std::error_code ec;
    // `symlink_status` must run before `ec` is tested, because it is what fills it. An entry whose
    // status cannot be read is skipped.
    if (fs::is_symlink(fs::symlink_status(dir, ec)) || ec || !is_acquisition(dir)) continue;
    auto removed = remove_stale_temporaries(dir);
    done.insert(done.end(), removed.begin(), removed.end());
  }
  return done;
}

}  // namespace tarn
