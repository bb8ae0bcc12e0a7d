// The logging interface with no logger behind it, for fuzz targets that compile library
// sources without the logging subsystem: every event is disabled and dropped.
#include "logging/log.h"
#include "logging/repeat_limit.h"

namespace tarn::log {

Span::Span(Level level, std::string_view target, std::string name, std::vector<Field> fields,
           const Span* parent)
    : level_(level),
      target_(target),
      name_(std::move(name)),
      fields_(std::move(fields)),
      parent_(parent),
      enabled_(false) {}

bool enabled(Level, std::string_view) { return false; }

void event(Level, std::string_view, const Span*, std::string_view, std::initializer_list<Field>,
           std::source_location, std::uint64_t) {}

std::uint64_t repeat_key_of(std::string_view, const Span*) { return 1; }

CallSite::Admission CallSite::admit(std::uint64_t) { return Admission{}; }

}  // namespace tarn::log
