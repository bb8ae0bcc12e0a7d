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
#pragma once

#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarn::log {

enum class Level : unsigned char { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string name;
  std::string value;
};

// Builds a field from any value that fmt can format.
template <class T>
Field field(std::string name, const T& value) {
  return Field{std::move(name), fmt::format("{}", value)};
}

// A named operation in progress. Events logged with this span as their span are written
// inside it (and inside its parents). Cheap to create when disabled.
class Span {
 public:
  Span(Level level, std::string_view target, std::string name, std::vector<Field> fields = {},
       const Span* parent = nullptr);

  Level level() const { return level_; }
  std::string_view target() const { return target_; }
  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }
  const Span* parent() const { return parent_; }
  // Whether the filter admits this span itself.
  bool enabled() const { return enabled_; }
  void record(Field f) { fields_.push_back(std::move(f)); }

 private:
  Level level_;
  std::string target_;
  std::string name_;
  std::vector<Field> fields_;
  const Span* parent_;
  bool enabled_;
};

// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// Formats and writes one event to the installed outputs (nothing when none is installed or
// the filter rejects it).
void event(Level level, std::string_view target, const Span* span, std::string_view message,
           std::initializer_list<Field> fields = {},
           std::source_location where = std::source_location::current());

}  // namespace tarn::log

// TARN_LOG(level, target, span, message, fields...): logs when enabled; fields are only
// built when the event passes the filter. `span` may be nullptr.
#define TARN_LOG(level, target, span, message, ...)                                         \
  do {                                                                                      \
    if (::tarn::log::enabled((level), (target)))                                            \
      ::tarn::log::event((level), (target), (span), (message), {__VA_ARGS__},               \
                         std::source_location::current());                                  \
  } while (0)
#define TARN_TRACE(target, span, ...) TARN_LOG(::tarn::log::Level::Trace, target, span, __VA_ARGS__)
#define TARN_DEBUG(target, span, ...) TARN_LOG(::tarn::log::Level::Debug, target, span, __VA_ARGS__)
#define TARN_INFO(target, span, ...) TARN_LOG(::tarn::log::Level::Info, target, span, __VA_ARGS__)
#define TARN_WARN(target, span, ...) TARN_LOG(::tarn::log::Level::Warn, target, span, __VA_ARGS__)
#define TARN_ERROR(target, span, ...) TARN_LOG(::tarn::log::Level::Error, target, span, __VA_ARGS__)
