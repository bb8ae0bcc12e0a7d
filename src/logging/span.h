// The parts of a log event that outlive the call that logs it: named fields and the spans
// that enclose events. Kept apart from log.h so that the line layouts can describe a record
// without the logging entry points. A span's constructor (log.cpp) asks the installed filter
// whether the span is enabled.
// Thread safety: plain values; a span is read-only once other threads can see it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/log_level.h"

namespace tarn::log {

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

}  // namespace tarn::log
