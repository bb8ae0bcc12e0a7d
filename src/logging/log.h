// Structured logging: levels, targets, spans and fields.
//
// Any thread may log. An event has a level, a target (the module path of the code that
// emits it, such as "tarnserve::workers"), a message and named fields, and sits inside zero
// or more spans. Spans are plain values that name their parent explicitly, so they stay
// correct across coroutine suspension (a coroutine may resume on another thread; a
// thread-local span stack would attach its events to whatever ran there meanwhile).
//
// Until a logger is installed (setup.h) every event is dropped. Disabled events cost one
// check when logged through TARN_LOG, which tests `enabled` before building any field.
// Each TARN_LOG statement is also held to a repeat limit (repeat_limit.h): past its burst
// in one window, its records are dropped before their message or fields are built, and a
// summary record reports how many. Long messages and field values are cut (layout.h).
//
// The console output has a level of its own, process-wide and changeable at any time, so a
// host program can quieten or silence standard output; the log file is not affected.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/log_level.h"
#include "logging/repeat_limit.h"
#include "logging/span.h"

namespace tarn::log {

// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// Formats and writes one event to the installed outputs (nothing when none is installed or
// the filter rejects it). `suppressed_before` records of this call site were dropped since
// its last report: a summary record saying so is written first. Not held to a repeat limit
// itself; TARN_LOG applies it.
void event(Level level, std::string_view target, const Span* span, std::string_view message,
           std::initializer_list<Field> fields = {},
           std::source_location where = std::source_location::current(),
           std::uint64_t suppressed_before = 0);

// The repeat key (repeat_limit.h) of a record: its target and innermost enabled span.
std::uint64_t repeat_key_of(std::string_view target, const Span* span);

// The target, message and fields of the record that reports dropped repeats.
inline constexpr std::string_view summary_target = "tarnserve::logging";
inline constexpr std::string_view summary_message = "Suppressed repeated records";

// The least severe level written to standard output; empty: nothing is. The default lets
// through every event that passes the filter. Returns the previous setting.
std::optional<Level> set_console_level(std::optional<Level> level);
std::optional<Level> console_level();

}  // namespace tarn::log

// TARN_LOG(level, target, span, message, fields...): logs when enabled and within the
// statement's repeat limit; the message and fields are only built when the event is written.
// `span` may be nullptr; `level` must be a constant expression.
#define TARN_LOG(level, target, span, message, ...)                                            \
  do {                                                                                         \
    if (::tarn::log::enabled((level), (target))) {                                             \
      static constinit ::tarn::log::CallSite tarn_log_site_{(level),                           \
                                                            std::source_location::current()};  \
      if (const auto tarn_log_pass_ =                                                          \
              tarn_log_site_.admit(::tarn::log::repeat_key_of((target), (span)));              \
          tarn_log_pass_.write)                                                                \
        ::tarn::log::event((level), (target), (span), (message), {__VA_ARGS__},                \
                           std::source_location::current(), tarn_log_pass_.suppressed_before); \
    }                                                                                          \
  } while (0)
#define TARN_TRACE(target, span, ...) TARN_LOG(::tarn::log::Level::Trace, target, span, __VA_ARGS__)
#define TARN_DEBUG(target, span, ...) TARN_LOG(::tarn::log::Level::Debug, target, span, __VA_ARGS__)
#define TARN_INFO(target, span, ...) TARN_LOG(::tarn::log::Level::Info, target, span, __VA_ARGS__)
#define TARN_WARN(target, span, ...) TARN_LOG(::tarn::log::Level::Warn, target, span, __VA_ARGS__)
#define TARN_ERROR(target, span, ...) TARN_LOG(::tarn::log::Level::Error, target, span, __VA_ARGS__)
