// Helpers shared by the acquisition storage tests: a scratch directory and file utilities.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace acqtest
