#include "acq/file_io.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tarn {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenFailure::not_regular() const { return error == 0 || error == EISDIR; }

std::string OpenFailure::text() const {
  return error == 0 ? std::string("not a regular file") : os_error_text(error);
}

tl::expected<FileHandle, OpenFailure> open_regular_file(const std::filesystem::path& path,
                                                        int flags, mode_t mode) {
  FileHandle fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) {
    const int err = errno;
    // ELOOP: the final component is a symbolic link. ENXIO, ENODEV: a socket, a FIFO opened
    // for writing without a reader, or a device without a driver.
    if (err == ELOOP || err == ENXIO || err == ENODEV) return tl::unexpected(OpenFailure{0});
    return tl::unexpected(OpenFailure{err});
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(OpenFailure{errno});
  if (S_ISDIR(st.st_mode)) return tl::unexpected(OpenFailure{EISDIR});
  if (!S_ISREG(st.st_mode)) return tl::unexpected(OpenFailure{0});
  // O_NONBLOCK means nothing for a regular file's reads and writes today; clearing it keeps
  // the descriptor's behaviour independent of that.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return tl::unexpected(OpenFailure{errno});
  return fd;
}

tl::expected<Bytes, OpenFailure> read_whole_file(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return tl::unexpected(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return tl::unexpected(OpenFailure{errno});
  Bytes out;
  out.reserve(std::size_t(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd->get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(OpenFailure{errno});
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

namespace {

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;  // a write that makes no progress sets no errno of its own
      return false;
    }
    done += std::size_t(w);
  }
  return true;
}

// A new temporary file beside `path`, created exclusively (never an existing entry, never
// through a link).
FileHandle create_temporary(const std::filesystem::path& path, std::filesystem::path& temp) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != sizeof nonce)
      nonce = std::uint64_t(::getpid()) << 32 ^ std::uint64_t(attempt) ^
              std::uint64_t(std::uintptr_t(&nonce));
    temp = path.parent_path() /
           fmt::format(".{}.{}.{:016x}.tmp", path.filename().string(), ::getpid(), nonce);
    FileHandle fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd || errno != EEXIST) return fd;
  }
  return FileHandle();
}

void sync_directory(const std::filesystem::path& dir) {
  FileHandle fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

tl::expected<void, int> replace_whole_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes) {
  std::filesystem::path temp;
  FileHandle fd = create_temporary(path, temp);
  if (!fd) return tl::unexpected(errno);
  const bool written =
      write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int failure = errno;  // before the clean-up may change it
    ::unlink(temp.c_str());
    return tl::unexpected(failure);
  }
  // The new content is already on disk; syncing the directory makes the rename durable too,
  // and a failure there changes nothing the caller could act on.
  sync_directory(path.parent_path());
  return {};
}

std::optional<TemporaryName> parse_temporary_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 1 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix))
    return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - kSuffix.size());
  auto is_hex = [](std::string_view s) {
    return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  // "<target>.<nonce>" or "<target>.<pid>.<nonce>"
  const auto nonce_dot = rest.rfind('.');
  if (nonce_dot == std::string_view::npos || !is_hex(rest.substr(nonce_dot + 1)))
    return std::nullopt;
  rest = rest.substr(0, nonce_dot);
  TemporaryName parsed;
  if (const auto pid_dot = rest.rfind('.'); pid_dot != std::string_view::npos) {
    const auto digits = rest.substr(pid_dot + 1);
    long long pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec == std::errc() && end == digits.data() + digits.size() && pid > 0 &&
        pid <= std::numeric_limits<pid_t>::max()) {
      parsed.pid = pid_t(pid);
      rest = rest.substr(0, pid_dot);
    }
  }
  if (rest.empty()) return std::nullopt;
  parsed.target = std::string(rest);
  return parsed;
}

std::string os_error_text(int err) {
  char buf[256];
  const char* text = ::strerror_r(err, buf, sizeof buf);  // GNU variant: may ignore buf
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace tarn
