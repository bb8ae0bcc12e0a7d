/*
 * Turns a comma-separated directive list into target and level pairs, then judges events against
 * them. parse splits the text and keeps the items whose level parse_level recognises; admits uses
 * covers to find the longest matching target and compares levels. The comparisons rely on Level
 * values growing with severity.
 */
#include "logging/filter.h"

#include <algorithm>
#include <cctype>

namespace tarn::log {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<Level> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    const std::size_t comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;

    // Splits at the first '=', so "a=b=debug" yields the word "b=debug" and is skipped, while
    // "=debug" has an empty target and acts like a bare "debug".
    const std::size_t eq = item.find('=');
    const std::string_view target =
        eq == std::string_view::npos ? std::string_view{} : trim(item.substr(0, eq));
    const std::string_view word = eq == std::string_view::npos ? item : trim(item.substr(eq + 1));
    if (auto level = parse_level(word)) {
      filter.directives_.push_back(Directive{std::string(target), *level});
    }
  }
  return filter;
}

bool Filter::admits(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // On equal lengths the later directive wins: "a=info,a=debug" admits debug events for "a". A
    // bare level has length 0, so a matching named target beats it in either order.
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best && level >= best->level;
}

std::optional<Level> Filter::most_verbose() const {
  if (directives_.empty()) return std::nullopt;
  // The minimum is only a bound across all targets; an event at this level can still be rejected
  // by admits.
  return std::min_element(directives_.begin(), directives_.end(),
                          [](const Directive& a, const Directive& b) { return a.level < b.level; })
      ->level;
}

}  // namespace tarn::log
