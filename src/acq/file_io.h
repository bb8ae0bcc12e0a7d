// File access for the acquisition library: descriptors, opening files that lie inside an
// acquisition, whole-file reads and atomic whole-file replacement.
//
// Files inside an acquisition are opened without following a final symbolic link and must be
// regular files: whoever can write into the output root must not be able to make a server
// with more rights read or overwrite a file elsewhere, and a FIFO or device in place of a
// data file must give an error at once instead of blocking the reader forever. The
// acquisition directory itself may be a symbolic link.
//
// Thread safety: free functions without shared state; a `FileHandle` has one owner.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <tl/expected.hpp>

#include "acq/error.h"

namespace tarn {

// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Why a file could not be opened as a regular file.
struct OpenFailure {
  // errno of the failing call; EISDIR for a directory; 0 for an entry that is neither a
  // regular file nor a directory (a symbolic link, FIFO, socket or device).
  int error = 0;

  bool missing() const { return error == ENOENT; }
  bool not_regular() const;
  // The system's description ("No such file or directory (os error 2)") or, for error 0,
  // "not a regular file".
  std::string text() const;
};

// Opens `path` with `flags` (plus O_CLOEXEC) without following a final symbolic link and
// without blocking on a FIFO, and keeps it only when it is a regular file. The descriptor is
// returned in blocking mode.
tl::expected<FileHandle, OpenFailure> open_regular_file(const std::filesystem::path& path,
                                                        int flags, mode_t mode = 0666);

// The whole content of the regular file `path`.
tl::expected<Bytes, OpenFailure> read_whole_file(const std::filesystem::path& path);

// Replaces `path` by a file holding `bytes` (permission bits 0666 before the umask): the bytes
// go to a new temporary file beside it, which is synced and then renamed over `path`. On any
// failure the temporary file is removed and `path` keeps its old content whole; a symbolic
// link at `path` is replaced, never followed. The temporary name is ".<name>.<pid>.<nonce>.tmp"
// (the nonce 16 lower-case hex digits): it starts with '.' and ends in ".tmp", so it is never
// taken for misc data, metadata or a chunk, and it says which process made it, so that what a
// killed writer left can be told from a write in progress. The error is the errno of the call
// that failed.
tl::expected<void, int> replace_whole_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes);

// What a temporary file name of `replace_whole_file` says: the file it was to replace and the
// process that made it (0 for the older form ".<name>.<nonce>.tmp", which names none). None
// for any other name.
struct TemporaryName {
  std::string target;
  pid_t pid = 0;
};
std::optional<TemporaryName> parse_temporary_name(std::string_view name);

// The system's description of `err` followed by its number: "Permission denied (os error 13)".
std::string os_error_text(int err);

}  // namespace tarn
