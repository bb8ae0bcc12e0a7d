// Helpers shared by the acquisition storage tests: a scratch directory and file utilities.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "acq/acquisition.h"

namespace tarn {
// Readable failure messages for error values.
inline void PrintTo(const AcquisitionError& e, std::ostream* os) { *os << e.diagnostic(); }
inline void PrintTo(const MetadataError& e, std::ostream* os) { *os << e.diagnostic(); }
}  // namespace tarn

namespace acqtest {

namespace fs = std::filesystem;

// A fresh directory removed with everything beneath it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (fs::temp_directory_path() / "tarn-acq-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), std::streamsize(content.size()));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline tarn::Bytes bytes(std::string_view s) { return tarn::Bytes(s.begin(), s.end()); }

inline tarn::Metadata sample_metadata() {
  YAML::Node extra(YAML::NodeType::Map);
  extra["chan_shift"] = 9;
  YAML::Node regs(YAML::NodeType::Map);
  regs["vped"] = 1200;
  return tarn::Metadata(tarn::Params("falkenv3", 4, 8, 64, extra), regs);
}

inline tarn::Acquisition make_acquisition(const fs::path& dir) {
  auto acq = tarn::Acquisition::create(dir, sample_metadata());
  if (!acq) throw std::runtime_error("create failed: " + acq.error().diagnostic());
  return std::move(*acq);
}

// Event i of a deterministic test stream: varying length (including empty) and content.
inline tarn::Bytes event_bytes(std::uint64_t i, std::size_t max_len = 300) {
  tarn::Bytes b((i * 37) % max_len);
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = std::uint8_t(i * 131 + k * 7 + 1);
  return b;
}

// The error of `r`, or nullopt when it holds a value (which `error()` must not be asked for).
template <class T>
std::optional<tarn::AcquisitionError> error_of(const tl::expected<T, tarn::AcquisitionError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Entries that stand where a regular file of an acquisition is expected.
enum class Oddity { Symlink, Fifo, Directory };

inline const char* to_string(Oddity odd) {
  switch (odd) {
    case Oddity::Symlink: return "symbolic link";
    case Oddity::Fifo: return "FIFO";
    case Oddity::Directory: return "directory";
  }
  return "?";
}

// Replaces the regular file `p` by `odd`; a link points at the old content, moved to `p`
// with the suffix ".target", so following it would still find valid bytes.
inline void make_odd(const fs::path& p, Oddity odd) {
  const fs::path target = p.string() + ".target";
  if (fs::exists(p)) fs::rename(p, target);
  switch (odd) {
    case Oddity::Symlink: fs::create_symlink(target, p); break;
    case Oddity::Fifo:
      if (::mkfifo(p.c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed");
      break;
    case Oddity::Directory: fs::create_directory(p); break;
  }
}

// Runs `fn` on its own thread and fails the test when it has not returned within 10 s: a
// call that would block forever on a FIFO under `dir`. The blocked call is then released
// by opening every such FIFO from the other side, so the test still ends.
template <class F>
void within_deadline(const fs::path& dir, F fn) {
  using namespace std::chrono_literals;
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(10s) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "blocked on a file under " << dir;
  ::signal(SIGPIPE, SIG_IGN);  // a released writer may find its reader gone
  while (done.wait_for(50ms) != std::future_status::ready) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_fifo(ec)) continue;
      for (int flags : {O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK}) {
        int fd = ::open(it->path().c_str(), flags);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  done.get();
}

}  // namespace acqtest
