// Parsing stored events into `Event` records, with the parser that an acquisition's model
// string selects.
//
// A `Parser` is made once per acquisition (`Parser::for_params`, which fails with
// `UnsupportedModel` for a model string not in the table; the match is exact and
// case-sensitive) and then parses any number of events; it reads its parameters only once.
// `parse_event` is the one-shot form. Parsers take arbitrary bytes: malformed events give a
// `ParsingError`, never a crash or a read outside the event.
//
// Each board model is one file under parse/ that defines a `ModelFormat` (its key table and
// its parse function) and one line in the table of board models (acq/board_models.cpp). The
// model-string lookups (`for_params`, `event_kind_of_model`, `parse_event`) are defined with
// that table, so that this framework does not depend on it.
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

// The checks every format needs before it reads an event, run by `Parser` in this order; a
// format turns off those it makes elsewhere in its own order.
struct EventChecks {
  // An event of no bytes: `MissingData`.
  bool nonempty = true;
  // An odd byte count, for formats of 16-bit words: `UnexpectedLength`.
  bool whole_words = true;
  // A `channels` above `kMaxChannels` slots: `InvalidParameters`.
  bool bounded_channels = true;
};

using ParseFn = tl::expected<void, ParsingError> (*)(std::span<const std::uint8_t> event,
                                                     const ParamsCache& params, EventKind kind,
                                                     Event& out);
using ValidateFn = tl::expected<void, ParsingError> (*)(std::span<const std::uint8_t> event,
                                                        const ParamsCache& params);

// What a board model file provides: made by `model_format` from the model's key table.
struct ModelFormat {
  // The model keys this format reads, beside the three counts, with their defaults.
  std::span<const ParamDefault> keys;
  // The same defaults as a `ParamsCache` (its counts are ignored).
  ParamsCache defaults;
  // Fills `out` (reset to the model's record kind and slots first) from the event bytes,
  // which have passed `checks`. On failure `out` holds no meaningful record.
  ParseFn parse_into;
  // The cheap length check, or nullptr for models that have none.
  ValidateFn fast_validate;
  EventChecks checks;
};

// A format from its key table; a key listed twice does not compile.
consteval ModelFormat model_format(std::span<const ParamDefault> keys, ParseFn parse_into,
                                   ValidateFn fast_validate = nullptr, EventChecks checks = {}) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (keys[i].key == keys[j].key) throw "model key listed twice";
  return ModelFormat{keys, defaults_of(keys), parse_into, fast_validate, checks};
}

class Parser {
 public:
  static tl::expected<Parser, ParsingError> for_params(const Params& params);

  EventKind kind() const { return kind_; }
  const ParamsCache& params() const { return cache_; }

  tl::expected<Event, ParsingError> parse(std::span<const std::uint8_t> event) const;
  // As `parse`, reusing the lists of `out` (which is left meaningless on failure).
  tl::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> event,
                                              Event& out) const;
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

tl::expected<Event, ParsingError> parse_event(const Params& params,
                                              std::span<const std::uint8_t> event);

}  // namespace tarn
