// Whole-file reads and writes for the acquisition library, keeping the system's error.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "acq/error.h"

namespace tarn {

// The whole content of `path`, or the errno value of the failing call.
tl::expected<Bytes, int> read_whole_file(const std::filesystem::path& path);
// Creates or truncates `path` (permission bits 0666 before the umask) and writes `bytes`.
bool write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The system's description of `err` followed by its number: "Permission denied (os error 13)".
std::string os_error_text(int err);

}  // namespace tarn
