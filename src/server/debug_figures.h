// The debug figures of GET /server/debug-info: their type, how long one measurement serves
// every caller, and the measurement itself (defined with its route, endpoints/debug_info.cpp).
// The server state shares one measurement among the handlers, so it needs these without the
// routes.
// Thread safety: `measure_debug_info` may run on any thread; it shares nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "system/system_info.h"

namespace tarn {

inline constexpr std::chrono::seconds kDebugInfoMaxAge{1};

// The measured part of the body of GET /server/debug-info: the host, the acquisitions' bytes
// and the output root.
struct HostFigures {
  HostInfo system;
  std::uint64_t disk_usage = 0;
  std::string working_dir;
};

// One measurement, or why the host figures could not be read.
using DebugInfo = tl::expected<HostFigures, SystemInfoError>;

// One measurement: the acquisitions' sizes under `root` and the host figures. Blocks for the
// processor measuring window; run it on a blocking thread.
DebugInfo measure_debug_info(const std::filesystem::path& root);

}  // namespace tarn
