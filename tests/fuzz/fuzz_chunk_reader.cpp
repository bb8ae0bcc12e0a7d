// Chunk files from arbitrary bytes: up to three chunks whose data and index files hold
// fuzzer-chosen bytes. Every event access must either return exactly the bytes its index
// entry names inside the data file, or report an error; nothing may read out of bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "acq/acquisition.h"
#include "acq/chunk_file.h"

namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A directory of this process's own, made for one input and removed after it.
struct Scratch {
  fs::path dir;
  Scratch() {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("tarn-fuzz-chunks-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "metadata.yml") << "";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Consumes a 2-byte length and that many bytes (fewer at the end of the input).
std::string take(std::string_view& in) {
  if (in.size() < 2) {
    in = {};
    return {};
  }
  std::size_t n = std::uint8_t(in[0]) | std::size_t(std::uint8_t(in[1])) << 8;
  in.remove_prefix(2);
  n = std::min(n, in.size());
  std::string out(in.substr(0, n));
  in.remove_prefix(n);
  return out;
}

std::uint32_t u32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Scratch scratch;
  const fs::path& dir = scratch.dir;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const int chunks = 1 + std::uint8_t(in[0]) % 3;
  in.remove_prefix(1);
  std::vector<std::string> bins, idxs;
  for (int c = 0; c < chunks; ++c) {
    bins.push_back(take(in));
    idxs.push_back(take(in));
    std::ofstream(tarn::chunk_data_path(dir, std::uint64_t(c)), std::ios::binary) << bins.back();
    std::ofstream(tarn::chunk_index_path(dir, std::uint64_t(c)), std::ios::binary) << idxs.back();
  }

  auto acq = tarn::Acquisition::open(dir);
  check(acq.has_value());
  check(acq->chunk_count() == std::uint64_t(chunks));
  std::uint64_t expected_len = 0;
  for (const auto& idx : idxs) expected_len += idx.size() / 8;
  auto len = acq->len();
  check(len.has_value() && *len == expected_len);

  std::uint64_t global = 0;
  for (int c = 0; c < chunks; ++c) {
    const std::string& bin = bins[std::size_t(c)];
    const std::string& idx = idxs[std::size_t(c)];
    for (std::size_t k = 0; k + 8 <= idx.size(); k += 8, ++global) {
      const std::uint64_t offset = u32(idx, k), length = u32(idx, k + 4);
      auto ev = acq->get(global);
      if (offset + length <= bin.size()) {
        check(ev.has_value() && ev->size() == length);
        check(length == 0 || std::memcmp(ev->data(), bin.data() + offset, length) == 0);
      } else {
        check(!ev && ev.error() == tarn::AcquisitionError::Kind::IndexOutOfBounds);
      }
    }
  }
  check(!acq->get(global).has_value());
  check(!acq->get(UINT64_MAX).has_value());
  return 0;
}
