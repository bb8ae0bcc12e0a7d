/*
 * Builds each log line by appending to one string: a shared prefix of time and level, then the
 * parts special to the console or file layout. Message and field values pass through `append_cut`,
 * which enforces the length limits. The console layout lists bare span names early and puts span
 * fields at the end; the file layout keeps each span's fields in braces beside its name.
 */
#include "logging/layout.h"

#include <iterator>

#include <fmt/format.h>

#include "logging/civil_time.h"

namespace tarn::log {

namespace {

// Continuation bytes of a UTF-8 sequence are 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void append_cut(std::string& out, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    out += text;
    return;
  }
  // A sequence has at most three continuation bytes; stepping back further would only
  // shorten text that is not UTF-8 anyway.
  std::size_t keep = limit;
  // `text[keep]` is the first byte left out, and it exists because the text is longer than
  // `limit`. With limit 4 and "abc…" (six bytes, the last three one character), byte 4 is a
  // continuation, so `keep` drops to 3 and the note says 3 more bytes.
  for (int i = 0; i < 3 && keep > 0 && is_continuation(text[keep]); ++i) --keep;
  out += text.substr(0, keep);
  fmt::format_to(std::back_inserter(out), "\u2026({} more bytes)", text.size() - keep);
}

void append_field(std::string& out, const Field& f) {
  out += f.name;
  out += '=';
  append_cut(out, f.value, max_field_bytes);
}

// The message, then each field as name=value, one space between.
void append_fields(std::string& out, std::string_view message, std::span<const Field> fields) {
  // Tracks whether a separator is due, so an empty message leaves no leading space; the span
  // fields inside braces rely on this.
  bool first = true;
  if (!message.empty()) {
    append_cut(out, message, max_message_bytes);
    first = false;
  }
  for (const Field& f : fields) {
    if (!first) out += ' ';
    append_field(out, f);
    first = false;
  }
}

void append_prefix(std::string& out, const Record& r) {
  out += format_timestamp(r.time);
  out += ' ';
  out += level_text(r.level);
  out += ' ';
}

}  // namespace

std::string cut_text(std::string_view text, std::size_t limit) {
  std::string out;
  append_cut(out, text, limit);
  return out;
}

std::string format_timestamp(std::optional<Timestamp> time) {
  if (!time) return "<unknown time>";
  const CivilTime c = to_civil(*time);
  // Subtracting the floored second keeps the fraction non-negative before 1970 too: one
  // microsecond before the epoch floors to -1 s and leaves 999999, matching the second `to_civil`
  // picks.
  const auto micros = (time->time_since_epoch() -
                       std::chrono::floor<std::chrono::seconds>(*time).time_since_epoch())
                          .count();
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year_text(c.year), c.month, c.day,
                     c.hour, c.minute, c.second, micros);
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

std::string format_console_line(const Record& r, bool details) {
  std::string out;
  out.reserve(128);
  append_prefix(out, r);
  if (details) fmt::format_to(std::back_inserter(out), "ThreadId({:02}) ", r.thread_id);
  if (!r.spans.empty()) {
    for (const Span* s : r.spans) {
      out += s->name();
      out += ':';
    }
    out += ' ';
  }
  if (details) fmt::format_to(std::back_inserter(out), "{}:{}: ", r.file, r.line);
  append_fields(out, r.message, r.fields);
  // Span fields follow the event's own, outermost span first, without saying which span each came
  // from.
  for (const Span* s : r.spans) {
    for (const Field& f : s->fields()) {
      out += ' ';
      append_field(out, f);
    }
  }
  out += '\n';
  return out;
}

std::string format_file_line(const Record& r) {
  std::string out;
  out.reserve(128);
  append_prefix(out, r);
  if (!r.spans.empty()) {
    // Two spans, the first with a field, come out as "a{x=1}:b: " ahead of the target.
    for (const Span* s : r.spans) {
      out += s->name();
      if (!s->fields().empty()) {
        out += '{';
        append_fields(out, {}, s->fields());
        out += '}';
      }
      out += ':';
    }
    out += ' ';
  }
  out += r.target;
  out += ": ";
  append_fields(out, r.message, r.fields);
  out += '\n';
  return out;
}

}  // namespace tarn::log
