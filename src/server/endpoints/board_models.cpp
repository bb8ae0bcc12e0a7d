#include "server/endpoints/board_models.h"

#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include "acq/board_models.h"
#include "acq/parse/params_cache.h"
#include "acq/parse/parser.h"

namespace tarn {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

constexpr std::string_view kTarget = "tarnserve::web_api::config";

// Any variant but Gralion reads as "default". The results must stay within the enum that
// board_models_schema() lists for `packager`.
std::string_view packager_name(PackagerVariant variant) {
  return variant == PackagerVariant::Gralion ? "gralion" : "default";
}

// A key of an acquisition's params that a model's parser reads, with its default as the
// params would write it: a number, or the hexadecimal text of the text key.
struct BoardModelParameter {
  std::string name;
  std::uint32_t bits = 0;
  std::variant<std::uint64_t, std::string> default_value;

  static constexpr std::string_view reply_model_name = "BoardModelParameter";
  static constexpr std::string_view reply_description =
      "A key of an acquisition's params that the model's parser reads, with the value used when "
      "the key is absent. `stop_word` is hexadecimal text; the others are unsigned integers of "
      "`bits` bits.";
  static auto reply_fields() {
    using P = BoardModelParameter;
    return std::tuple{reply_field(&P::name, "name"), reply_field(&P::bits, "bits"),
                      reply_field(&P::default_value, "default")};
  }
};

struct BoardModelEntry {
  std::string model;
  std::string record;
  bool parser = false;
  PackagerVariant packager = PackagerVariant::Default;
  bool timing = false;
  std::uint64_t max_channels = 0;
  std::vector<BoardModelParameter> parameters;

  static constexpr std::string_view reply_model_name = "BoardModel";
  static constexpr std::string_view reply_description = "One board model.";
  static auto reply_fields() {
    using M = BoardModelEntry;
    return std::tuple{
        reply_field(&M::model, "model",
                    "The model string of PUT /server/data-format and of an acquisition's params "
                    "(exact, case-sensitive)."),
        reply_field(&M::record, "record", "The record type its events parse into."),
        reply_field(&M::parser, "parser", "Whether recorded events of this model can be parsed."),
        reply_computed<M>(
            "packager", "How the server cuts the board's stream into events.",
            [](const M& m) { return std::string(packager_name(m.packager)); },
            json::object{{"type", "string"}, {"enum", json::array{"default", "gralion"}}}),
        reply_field(&M::timing, "timing", "Whether its events carry per-window timing values."),
        reply_field(&M::max_channels, "max_channels",
                    "The most channels an acquisition of this model may name (POST /acq refuses "
                    "more)."),
        reply_field(&M::parameters, "parameters"),
    };
  }
};

struct BoardModels {
  std::vector<BoardModelEntry> models;

  static constexpr std::string_view reply_model_name = "BoardModels";
  static constexpr std::string_view reply_description = "The board models the server knows.";
  static constexpr auto reply_value = &BoardModels::models;
};

std::vector<BoardModelParameter> parameters_of(const ModelFormat& format) {
  std::vector<BoardModelParameter> out;
  for (const auto& line : format.keys) {
    std::string name(line.key->name);
    switch (line.key->width) {
      case ParamKeyWidth::Bits16: out.push_back({std::move(name), 16, line.value}); break;
      case ParamKeyWidth::Bits64: out.push_back({std::move(name), 64, line.value}); break;
      case ParamKeyWidth::HexText:
        out.push_back({std::move(name), 16, fmt::format("{:04X}", line.value)});
        break;
    }
  }
  return out;
}

json::value models_body() {
  BoardModels out;
  for (const auto& model : board_models()) {
    out.models.push_back(BoardModelEntry{
        .model = std::string(model.name),
        .record = std::string(type_name(model.kind)),
        .parser = model.format != nullptr,
        .packager = model.packager,
        .timing = model.timing,
        .max_channels = model.max_channels,
        .parameters =
            model.format ? parameters_of(*model.format) : std::vector<BoardModelParameter>{},
    });
  }
  return write_reply(out);
}

asio::awaitable<Outcome<json::value>> list_board_models(HandlerContext&) {
  // The table never changes while the process runs.
  static const json::value body = models_body();
  // Copies the shared value: the static is built once, on the first request, and stays untouched
  // by whatever happens to an answer.
  co_return body;
}

}  // namespace

std::string known_model_names() {
  std::string out;
  for (const auto& model : board_models()) {
    if (!out.empty()) out += ", ";
    out += model.name;
  }
  return out;
}

std::optional<std::string> too_many_channels(std::string_view model, std::uint64_t channels) {
  const std::uint64_t limit = max_channels(model);
  if (channels <= limit) return std::nullopt;
  return fmt::format("metadata: params: channels: {} is more than model {:?} can hold ({})",
                     channels, model, limit);
}

void add_board_models_schemas(EndpointGroup& group) { group.add_replies<BoardModels>(); }

// Error logging is off for this route; its handler has no failing path of its own.
Route board_models_route() {
  return make_route<>(
      http::verb::get, "/server/models",
      openapi::Operation{
          .operation_id = "list_board_models",
          .tag = "config",
          .summary = "List the board models the server knows.",
          .description =
              "List the board models the server knows.\n\n"
              "Each entry names a model string accepted by PUT /server/data-format, the record "
              "type its events parse into, the packager that cuts its stream, whether its events "
              "carry timing values, and the parameter keys (with defaults) that its parser reads "
              "from an acquisition's params besides `channels`, `windows` and `samples`. A model "
              "string not listed here is still accepted for recording (with the default "
              "packager), but its events cannot be parsed.",
          .responses = {{"200", "The known board models", openapi::schema_ref("BoardModels")}},
      },
      SpanOptions{.target = std::string(kTarget), .log_errors = false}, list_board_models);
}

}  // namespace tarn
