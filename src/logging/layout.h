// The two line layouts of log events: the compact console line and the full file line.
//
// Both layouts cut long texts the same way, so one record can never make a line of
// unbounded length: the message is kept to `max_message_bytes` and every field value (the
// event's and its spans') to `max_field_bytes`; a cut text keeps its start, ends on a UTF-8
// character boundary and says how much was left out, as in "abc…(12345 more bytes)".
// Pure functions of a `Record`, so a line can be formatted (and tested) without an installed
// logger or a real clock. Thread safety: all functions are reentrant.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "logging/span.h"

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

inline constexpr std::size_t max_message_bytes = 4096;
inline constexpr std::size_t max_field_bytes = 1024;

// `text` when it has at most `limit` bytes; otherwise its first `limit` bytes or fewer (not
// splitting a UTF-8 sequence) followed by "…(N more bytes)".
std::string cut_text(std::string_view text, std::size_t limit);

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
