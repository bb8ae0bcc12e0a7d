// The retention of log files: how long and how much of them a log directory keeps.
//
// `apply_retention` deletes, in one directory, the log files of any process (names
// "proc {pid}.{stamp}" with an hourly or daily stamp) whose last write is older than
// `max_age`, then the oldest of the rest (by last write, then name) until all of them
// together take at most `max_total_bytes`. The file being written is never deleted, nor is
// anything that is not a regular file with such a name; the size limit also spares files
// written within the last hour, which other running servers may be writing. A zero limit is no
// limit. Failures (a file already gone, a directory that cannot be read) skip that file and are not
// reported: logging goes on whatever retention manages. Thread safety: reentrant; the rolling file
// runs it on the background writer's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tarn::log {

struct LogRetention {
  // Files whose last write is older than this are deleted; zero keeps files of any age.
  std::chrono::hours max_age{24 * 30};
  // The oldest files are deleted until all of them together take at most this; zero means
  // no size limit. The file being written is never deleted.
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;
};

// "proc 4242.2026-12-13-01" or "proc 4242.2026-12-13" (and years above 9999, "+10000-...").
bool is_log_file_name(std::string_view name);

struct RetentionOutcome {
  std::size_t deleted_files = 0;
  std::uint64_t deleted_bytes = 0;
};

RetentionOutcome apply_retention(const std::filesystem::path& directory,
                                 const LogRetention& retention,
                                 const std::filesystem::path& current_file,
                                 std::chrono::system_clock::time_point now);

}  // namespace tarn::log
