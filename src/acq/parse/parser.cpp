#include "acq/parse/parser.h"

#include <array>

namespace tarn {

// Formats defined by the model files.
extern const ModelFormat kFalkenv3Format;  // falkenv3.cpp

namespace {

struct ModelEntry {
  std::string_view model;
  EventKind kind;
  const ModelFormat* format;
};

// The model table: the metadata's `model` string selects parser and record kind.
const std::array kModels = {
    ModelEntry{"falkenv3", EventKind::Falkenv3, &kFalkenv3Format},
    ModelEntry{"dunmerev2", EventKind::Dunmerev2, &kFalkenv3Format},
};

const ModelEntry* find_model(std::string_view model) {
  for (const auto& entry : kModels)
    if (entry.model == model) return &entry;
  return nullptr;
}

}  // namespace

tl::expected<Parser, ParsingError> Parser::for_params(const Params& params) {
  const ModelEntry* entry = find_model(params.model);
  if (!entry) return tl::unexpected(ParsingError::UnsupportedModel);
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
  if (!format_->fast_validate) return {};
  return format_->fast_validate(event, cache_);
}

tl::expected<EventKind, ParsingError> event_kind_of_model(std::string_view model) {
  const ModelEntry* entry = find_model(model);
  if (!entry) return tl::unexpected(ParsingError::UnsupportedModel);
  return entry->kind;
}

tl::expected<Event, ParsingError> parse_event(const Params& params, std::span<const std::uint8_t> event) {
  auto parser = Parser::for_params(params);
  if (!parser) return tl::unexpected(parser.error());
  return parser->parse(event);
}

}  // namespace tarn
