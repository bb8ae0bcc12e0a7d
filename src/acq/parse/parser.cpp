/*
 * Connects a model string to the format functions of its board. The table entry found supplies the
 * format, the record kind and the key defaults; after that, each call only forwards the event
 * bytes with the cached parameters.
 */
#include "acq/parse/parser.h"

#include "acq/board_models.h"

namespace tarn {

namespace {

// The metadata's `model` string selects parser and record kind; a model without a parser
// counts as unsupported.
const BoardModel* find_model(std::string_view model) {
  const BoardModel* entry = find_board_model(model);
  return entry && entry->format ? entry : nullptr;
}

}  // namespace

tl::expected<Parser, ParsingError> Parser::for_params(const Params& params) {
  const BoardModel* entry = find_model(params.model);
  if (!entry) return tl::unexpected(ParsingError::UnsupportedModel);
  // The parser keeps a pointer to the format, not a copy, so the format must outlive it.
  return Parser(entry->format, entry->kind, ParamsCache::read(params, entry->format->defaults));
}

tl::expected<Event, ParsingError> Parser::parse(std::span<const std::uint8_t> event) const {
  Event out;
  auto r = parse_into(event, out);
  if (!r) return tl::unexpected(r.error());
  return out;
}

tl::expected<void, ParsingError> Parser::parse_into(std::span<const std::uint8_t> event, Event& out) const {
  return format_->parse_into(event, cache_, kind_, out);
}

tl::expected<void, ParsingError> Parser::fast_validate(std::span<const std::uint8_t> event) const {
  // Success here may mean only that no check exists, so parsing can still fail.
  if (!format_->fast_validate) return {};
  return format_->fast_validate(event, cache_);
}

tl::expected<EventKind, ParsingError> event_kind_of_model(std::string_view model) {
  const BoardModel* entry = find_model(model);
  if (!entry) return tl::unexpected(ParsingError::UnsupportedModel);
  return entry->kind;
}

tl::expected<Event, ParsingError> parse_event(const Params& params, std::span<const std::uint8_t> event) {
  // Parameters are read again on each call; for many events, keep one Parser instead.
  auto parser = Parser::for_params(params);
  if (!parser) return tl::unexpected(parser.error());
  return parser->parse(event);
}

}  // namespace tarn
