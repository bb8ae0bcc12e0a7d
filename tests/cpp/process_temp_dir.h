// A scratch directory of this test process's own under the system's temporary directory:
// made (with a unique name) on first use, removed with everything beneath it when the
// process exits normally. A forked child that exits leaves it to the process that made it.
// Fixed names there would be shared by test processes running at once and left behind.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarn::test_files {

inline const std::filesystem::path& process_temp_dir() {
  struct Owned {
    std::filesystem::path path;
    pid_t owner = ::getpid();
    Owned() {
      std::string pattern = (std::filesystem::temp_directory_path() / "tarn-test-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      path = pattern;
    }
    ~Owned() {
      if (::getpid() != owner) return;
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Owned dir;
  return dir.path;
}

}  // namespace tarn::test_files
