/*
 * Checks events against one installed logger and turns those that pass into records for the
 * console and the log file. `g_logger` goes from null to a logger once and is never cleared, so
 * readers need no lock. `enabled` is the cheap early test; `event` applies the filter again,
 * writes a summary if repeats were dropped, gathers the enabled spans and passes the record to
 * `write_record`. The console line is then written on the calling thread, while the file line is
 * queued for the background writer.
 */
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
// The least severe level written to standard output; `nothing_passes` silences it.
std::atomic<unsigned char> g_console_level{static_cast<unsigned char>(Level::Trace)};

// Small numbers in order of first use, which read better in log lines than system ids.
std::uint64_t this_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

std::optional<Timestamp> now() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  // Integer division drops the part below a microsecond: 123456789 ns becomes 123456 µs.
  return Timestamp{std::chrono::seconds{ts.tv_sec} + std::chrono::microseconds{ts.tv_nsec / 1000}};
}

// Holding the stream's lock over both calls keeps other threads' output from landing between a
// line and its flush. The lock is recursive, so the stdio calls may take it again.
void write_console(const std::string& line) {
  std::FILE* out = stdout;
  ::flockfile(out);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  ::funlockfile(out);
}

void write_record(const GlobalLogger& logger, const Record& record) {
  if (static_cast<unsigned char>(record.level) >= g_console_level.load(std::memory_order_relaxed)) {
    write_console(format_console_line(record, logger.console_details));
  }
  // The console level plays no part here. The result of `push` is ignored, so a full queue costs
  // the file its copy of the line and the caller does not wait.
  if (logger.file != nullptr) logger.file->push(format_file_line(record));
}

// Written where the dropped records would have been: same level and source, no spans.
void write_summary(const GlobalLogger& logger, Level level, const char* file,
                   std::uint_least32_t line, std::uint64_t count) {
  // The summary is filtered under its own target, not that of the dropped records. With "a=info"
  // as the sole directive nothing covers `summary_target`, and the summary is left out.
  if (!logger.filter.admits(level, summary_target)) return;
  // `record.fields` merely points at this array, which is enough because both lines are formatted
  // before `write_record` returns.
  const Field fields[] = {field("count", count), field("site", fmt::format("{}:{}", file, line))};
  Record record;
  record.level = level;
  record.target = summary_target;
  record.message = summary_message;
  record.fields = fields;
  record.file = file;
  record.line = line;
  record.thread_id = this_thread_number();
  record.time = now();
  write_record(logger, record);
}

void write_reported_summary(const CallSite& site, std::uint64_t count) {
  const GlobalLogger* logger = g_logger.load(std::memory_order_acquire);
  if (logger != nullptr) write_summary(*logger, site.level(), site.file(), site.line(), count);
}

}  // namespace

std::optional<Level> set_console_level(std::optional<Level> level) {
  // Swapping in one atomic step gives each of two racing callers the value it really replaced, so
  // a caller can later pass the result back to restore it.
  const unsigned char old = g_console_level.exchange(
      level ? static_cast<unsigned char>(*level) : nothing_passes, std::memory_order_relaxed);
  if (old == nothing_passes) return std::nullopt;
  return static_cast<Level>(old);
}

std::optional<Level> console_level() {
  const unsigned char value = g_console_level.load(std::memory_order_relaxed);
  if (value == nothing_passes) return std::nullopt;
  return static_cast<Level>(value);
}

bool install_global_logger(std::unique_ptr<GlobalLogger>& logger) {
  const GlobalLogger* expected = nullptr;
  // Succeeds only while the pointer is null; on failure `logger` is untouched and still the
  // caller's. The release half of the ordering pairs with the acquire loads elsewhere, so a thread
  // that sees the pointer also sees the finished filter.
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return false;
  }
  const auto most_verbose = logger->filter.most_verbose();
  // Until this store `enabled` refuses every level. With no directives the value stays at
  // `nothing_passes`, so the quick test goes on rejecting everything.
  g_most_verbose.store(most_verbose ? static_cast<unsigned char>(*most_verbose) : nothing_passes,
                       std::memory_order_release);
  set_summary_writer(&write_reported_summary);
  logger.release();  // lives until the process ends; threads may log during exit
  return true;
}

// The filter is asked once, here: a span created before a logger is installed stays disabled for
// its whole life. `parent` is kept as a raw pointer, so the parent must outlive this span and the
// events logged in it.
Span::Span(Level level, std::string_view target, std::string name, std::vector<Field> fields,
           const Span* parent)
    : level_(level),
      target_(target),
      name_(std::move(name)),
      fields_(std::move(fields)),
      parent_(parent),
      enabled_(log::enabled(level, target)) {}

// Skips rejected spans, as `event` does, so the key follows the innermost span a reader sees. Only
// its name counts: two spans with one name but different fields share a key.
std::uint64_t repeat_key_of(std::string_view target, const Span* span) {
  while (span != nullptr && !span->enabled()) span = span->parent();
  return repeat_key(target, span != nullptr ? std::string_view(span->name()) : std::string_view{});
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<unsigned char>(level) < g_most_verbose.load(std::memory_order_relaxed)) {
    return false;
  }
  // The level load above is relaxed, so passing that test does not prove this thread sees the
  // pointer yet; hence the null check.
  const GlobalLogger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.admits(level, target);
}

void event(Level level, std::string_view target, const Span* span, std::string_view message,
           std::initializer_list<Field> fields, std::source_location where,
           std::uint64_t suppressed_before) {
  const GlobalLogger* logger = g_logger.load(std::memory_order_acquire);
  // Repeats the filter test because `event` can be called directly, without TARN_LOG's check.
  if (logger == nullptr || !logger->filter.admits(level, target)) return;
  if (suppressed_before > 0) {
    write_summary(*logger, level, where.file_name(), where.line(), suppressed_before);
  }

  // Spans the filter rejected are left out, their enabled parents still show.
  std::vector<const Span*> spans;
  for (const Span* s = span; s != nullptr; s = s->parent()) {
    if (s->enabled()) spans.push_back(s);
  }
  // The walk above runs from the innermost span outwards, while the layouts expect the outermost
  // first.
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

  write_record(*logger, record);
}

}  // namespace tarn::log
