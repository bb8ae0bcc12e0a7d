#include "logging/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "logging/global_logger.h"
#include "logging/layout.h"

namespace tarn::log {

namespace {

// Below every level while nothing is installed, so that `enabled` is a single load and
// compare for the common case of a disabled event.
constexpr unsigned char nothing_passes = 0xff;

std::atomic<const GlobalLogger*> g_logger{nullptr};
std::atomic<unsigned char> g_most_verbose{nothing_passes};

// Small numbers in order of first use, which read better in log lines than system ids.
std::uint64_t this_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

std::optional<Timestamp> now() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  return Timestamp{std::chrono::seconds{ts.tv_sec} + std::chrono::microseconds{ts.tv_nsec / 1000}};
}

void write_console(const std::string& line) {
  std::FILE* out = stdout;
  ::flockfile(out);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  ::funlockfile(out);
}

}  // namespace

bool install_global_logger(std::unique_ptr<GlobalLogger>& logger) {
  const GlobalLogger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return false;
  }
  const auto most_verbose = logger->filter.most_verbose();
  g_most_verbose.store(most_verbose ? static_cast<unsigned char>(*most_verbose) : nothing_passes,
                       std::memory_order_release);
  logger.release();  // lives until the process ends; threads may log during exit
  return true;
}

Span::Span(Level level, std::string_view target, std::string name, std::vector<Field> fields,
           const Span* parent)
    : level_(level),
      target_(target),
      name_(std::move(name)),
      fields_(std::move(fields)),
      parent_(parent),
      enabled_(log::enabled(level, target)) {}

bool enabled(Level level, std::string_view target) {
  if (static_cast<unsigned char>(level) < g_most_verbose.load(std::memory_order_relaxed)) {
    return false;
  }
  const GlobalLogger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.admits(level, target);
}

void event(Level level, std::string_view target, const Span* span, std::string_view message,
           std::initializer_list<Field> fields, std::source_location where) {
  const GlobalLogger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->filter.admits(level, target)) return;

  // Spans the filter rejected are left out, their enabled parents still show.
  std::vector<const Span*> spans;
  for (const Span* s = span; s != nullptr; s = s->parent()) {
    if (s->enabled()) spans.push_back(s);
  }
  std::reverse(spans.begin(), spans.end());

  Record record;
  record.level = level;
  record.target = target;
  record.message = message;
  record.fields = std::span<const Field>(fields.begin(), fields.size());
  record.spans = spans;
  record.file = where.file_name();
  record.line = where.line();
  record.thread_id = this_thread_number();
  record.time = now();

  write_console(format_console_line(record, logger->console_details));
  if (logger->file != nullptr) logger->file->push(format_file_line(record));
}

}  // namespace tarn::log
