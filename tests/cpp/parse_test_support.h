// Helpers shared by the parser tests: acquisition parameters written as metadata YAML (so
// keys go through the same reading as stored files) and events assembled word by word.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acq/metadata.h"

namespace parsetest {

// `extra` is further YAML lines of the params mapping, each indented by two spaces and
// ending with a line feed, e.g. "  chanmask: 768\n".
inline tarn::Params params_from_yaml(const std::string& params_body) {
  auto md = tarn::Metadata::from_yaml("params:\n" + params_body + "registers: {}\n");
  EXPECT_TRUE(md) << (md ? "" : md.error().detail());
  return md ? md->params : tarn::Params();
}

inline tarn::Params model_params(const std::string& model, std::uint64_t channels,
                                 std::uint64_t windows, std::uint64_t samples,
                                 const std::string& extra = "") {
  return params_from_yaml(
      fmt::format("  model: {}\n  channels: {}\n  windows: {}\n  samples: {}\n{}", model, channels,
                  windows, samples, extra));
}

// Appends 16-bit words in the byte order a format stores them.
inline void put_big_endian(std::vector<std::uint8_t>& out, std::uint16_t word) {
  out.push_back(static_cast<std::uint8_t>(word >> 8));
  out.push_back(static_cast<std::uint8_t>(word));
}
inline void put_little_endian(std::vector<std::uint8_t>& out, std::uint16_t word) {
  out.push_back(static_cast<std::uint8_t>(word));
  out.push_back(static_cast<std::uint8_t>(word >> 8));
}

inline std::vector<std::uint8_t> big_endian_bytes(const std::vector<std::uint16_t>& words) {
  std::vector<std::uint8_t> out;
  for (auto w : words) put_big_endian(out, w);
  return out;
}

}  // namespace parsetest
