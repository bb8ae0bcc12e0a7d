// Parsing stored events into `Event` records, with the parser that an acquisition's model
// string selects.
//
// A `Parser` is made once per acquisition (`Parser::for_params`, which fails with
// `UnsupportedModel` for a model string not in the table; the match is exact and
// case-sensitive) and then parses any number of events; it reads its parameters only once.
// `parse_event` is the one-shot form. Parsers take arbitrary bytes: malformed events give a
// `ParsingError`, never a crash or a read outside the event.
//
// Each board model is one file under parse/ that defines a `ModelFormat` and one line in the
// table of board models (acq/board_models.cpp).
//
// Thread safety: a `Parser` is immutable after construction and may be shared by threads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "acq/metadata.h"
#include "acq/parse/event.h"
#include "acq/parse/params_cache.h"

namespace tarn {

// What a board model file provides.
struct ModelFormat {
  // The model's key defaults, as a `ParamsCache` (its counts are ignored).
  ParamsCache defaults;
  // Fills `out` (reset to the model's record kind and slots first) from the event bytes.
  // On failure `out` holds no meaningful record.
  tl::expected<void, ParsingError> (*parse_into)(std::span<const std::uint8_t> event,
                                                 const ParamsCache& params, EventKind kind,
                                                 Event& out);
  // The cheap length check, or nullptr for models that have none.
  tl::expected<void, ParsingError> (*fast_validate)(std::span<const std::uint8_t> event,
                                                    const ParamsCache& params);
  // The model keys (names of `param_keys()`) this format reads, beside the three counts.
  std::span<const std::string_view> keys = {};
};

class Parser {
 public:
  static tl::expected<Parser, ParsingError> for_params(const Params& params);

  EventKind kind() const { return kind_; }
  const ParamsCache& params() const { return cache_; }

  tl::expected<Event, ParsingError> parse(std::span<const std::uint8_t> event) const;
  // As `parse`, reusing the lists of `out` (which is left meaningless on failure).
  tl::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> event, Event& out) const;
  // The model's length check; models without one accept everything here.
  tl::expected<void, ParsingError> fast_validate(std::span<const std::uint8_t> event) const;

 private:
  Parser(const ModelFormat* format, EventKind kind, ParamsCache cache)
      : format_(format), kind_(kind), cache_(cache) {}

  const ModelFormat* format_;
  EventKind kind_;
  ParamsCache cache_;
};

// The model table lookup: the record kind for a model string, if it has a parser.
tl::expected<EventKind, ParsingError> event_kind_of_model(std::string_view model);

tl::expected<Event, ParsingError> parse_event(const Params& params, std::span<const std::uint8_t> event);

}  // namespace tarn
