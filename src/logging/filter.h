// The level filter built from directives such as "tarnserve=debug".
//
// A directive "target=level" admits events whose target is that module path or lies below
// it ("tarnserve" covers "tarnserve" and "tarnserve::web_api", not "tarnservex") and whose
// level is at least as severe; a bare "level" applies to every target. Directives are
// separated by commas; the most specific matching target decides. Events no directive
// matches are rejected, as is everything when there are no directives.
// Thread safety: immutable after parsing; `admits` may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_level.h"

namespace tarn::log {

class Filter {
 public:
  // Unreadable directives are skipped.
  static Filter parse(std::string_view directives);

  bool admits(Level level, std::string_view target) const;
  // The most verbose level that some directive admits; empty when nothing can pass.
  std::optional<Level> most_verbose() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
};

// "trace", "debug", "info", "warn" or "error", in any letter case.
std::optional<Level> parse_level(std::string_view word);

}  // namespace tarn::log
