// The two line layouts of log events: the compact console line and the full file line.
//
// Pure functions of a `Record`, so a line can be formatted (and tested) without an installed
// logger or a real clock. Thread safety: all functions are reentrant.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace tarn::log {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// One event as the layouts see it.
struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::span<const Span* const> spans;  // enclosing spans, outermost first
  std::string_view file;
  std::uint_least32_t line = 0;
  std::uint64_t thread_id = 0;
  std::optional<Timestamp> time;  // empty when the clock could not be read
};

// 2026-12-13T01:32:07.123456Z, or "<unknown time>" when `time` is empty.
std::string format_timestamp(std::optional<Timestamp> time);

// The level in five columns, right-aligned ("TRACE", " INFO", ...).
std::string_view level_text(Level level);

// Compact console line, ending in a line feed. `details` adds the thread id and the source
// file and line.
std::string format_console_line(const Record& record, bool details);

// Full file line, ending in a line feed.
std::string format_file_line(const Record& record);

}  // namespace tarn::log
