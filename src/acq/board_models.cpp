#include "acq/board_models.h"

#include <array>

#include "acq/parse/parser.h"
#include "acq/parse/words.h"

namespace tarn {

// Formats defined by the model files under parse/.
extern const ModelFormat kFalkenv3Format;   // falkenv3.cpp
extern const ModelFormat kFalkenv3sFormat;  // falkenv3s.cpp
extern const ModelFormat kBelmorv3Format;   // belmorv3.cpp
extern const ModelFormat kCorvixFormat;     // corvix.cpp
extern const ModelFormat kHestraFormat;     // hestra.cpp
extern const ModelFormat kIvorel16Format;   // ivorel16.cpp
extern const ModelFormat kJastel96Format;   // jastel96.cpp
extern const ModelFormat kGralionv1Format;  // gralionv1.cpp

namespace {

using enum PackagerVariant;

// A model's line; its events carry timing values when its record kind does. (The format's
// address is not compared here: under the sanitizers an extern object's address is no
// constant expression.)
constexpr BoardModel model(std::string_view name, EventKind kind, const ModelFormat& format,
                           PackagerVariant packager, std::uint64_t max_channels) {
  return BoardModel{name, kind, &format, packager, has_timing(kind), max_channels};
}

// A model that is recorded but has no event format to read: no timing values either.
constexpr BoardModel recorded_only(std::string_view name, EventKind kind, PackagerVariant packager,
                                   std::uint64_t max_channels) {
  return BoardModel{name, kind, nullptr, packager, false, max_channels};
}

// Channel limits: a 16-bit header word whose channel field sits above the window label
// (falkenv3 from bit 9, falkenv3s and ivorel16 from bit 8, belmorv3 from bit 10); corvix adds
// 16 chips (4 bits) to an 8-bit chip-local field; the gralion and hestra fields name any
// 16-bit channel; jastel96 boards have 96.
// The Gralion evaluation boards send each event as several stamped packets; gralionv2_eval
// is recorded with that packager but has no event format of its own to read.
constexpr std::array kModels = {
    model("falkenv3", EventKind::Falkenv3, kFalkenv3Format, Default, 128),
    model("dunmerev2", EventKind::Dunmerev2, kFalkenv3Format, Default, 128),
    model("falkenv3s", EventKind::Falkenv3S, kFalkenv3sFormat, Default, 256),
    model("belmorv3", EventKind::Belmorv3, kBelmorv3Format, Default, 64),
    model("corvix_dunmere", EventKind::Corvix, kCorvixFormat, Default, 4096),
    model("corvix_falken", EventKind::Corvix, kCorvixFormat, Default, 4096),
    model("gralionv1_evalr2", EventKind::Gralionv1, kGralionv1Format, Gralion, kMaxChannels),
    recorded_only("gralionv2_eval", EventKind::Gralionv1, Gralion, kMaxChannels),
    model("hestra", EventKind::Hestrav1, kHestraFormat, Default, kMaxChannels),
    model("ivorel16", EventKind::Ivorel16, kIvorel16Format, Default, 256),
    model("jastel96", EventKind::Jastel96, kJastel96Format, Default, 96),
};

}  // namespace

std::span<const BoardModel> board_models() { return kModels; }

const BoardModel* find_board_model(std::string_view name) {
  for (const auto& model : kModels)
    if (model.name == name) return &model;
  return nullptr;
}

std::uint64_t max_channels(std::string_view name) {
  const BoardModel* entry = find_board_model(name);
  return entry ? entry->max_channels : kMaxChannels;
}

namespace {

// The metadata's `model` string selects parser and record kind; a model without a parser
// counts as unsupported.
const BoardModel* find_parsed_model(std::string_view name) {
  const BoardModel* entry = find_board_model(name);
  return entry && entry->format ? entry : nullptr;
}

}  // namespace

tl::expected<Parser, ParsingError> Parser::for_params(const Params& params) {
  const BoardModel* entry = find_parsed_model(params.model);
  if (!entry) return tl::unexpected(ParsingError::UnsupportedModel);
  return Parser(entry->format, entry->kind, ParamsCache::read(params, entry->format->defaults));
}

tl::expected<EventKind, ParsingError> event_kind_of_model(std::string_view name) {
  const BoardModel* entry = find_parsed_model(name);
  if (!entry) return tl::unexpected(ParsingError::UnsupportedModel);
  return entry->kind;
}

tl::expected<Event, ParsingError> parse_event(const Params& params,
                                              std::span<const std::uint8_t> event) {
  auto parser = Parser::for_params(params);
  if (!parser) return tl::unexpected(parser.error());
  return parser->parse(event);
}

}  // namespace tarn
