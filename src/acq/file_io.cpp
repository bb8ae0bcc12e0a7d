#include "acq/file_io.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "acq/chunk_file.h"

namespace tarn {

tl::expected<Bytes, int> read_whole_file(const std::filesystem::path& path) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errno);
  Bytes out;
  out.reserve(S_ISREG(st.st_mode) ? std::size_t(st.st_size) : 0);
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

bool write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  FileHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += std::size_t(w);
  }
  return ::close(fd.release()) == 0;
}

std::string os_error_text(int err) {
  char buf[256];
  const char* text = ::strerror_r(err, buf, sizeof buf);  // GNU variant: may ignore buf
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace tarn
