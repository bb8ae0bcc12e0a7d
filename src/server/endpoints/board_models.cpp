#include "server/endpoints/board_models.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "acq/board_models.h"
#include "acq/parse/params_cache.h"
#include "acq/parse/parser.h"

namespace tarn {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

constexpr std::string_view kTarget = "tarnserve::web_api::config";

std::string_view packager_name(PackagerVariant variant) {
  return variant == PackagerVariant::Gralion ? "gralion" : "default";
}

// Defaults as an acquisition's params would write them: numbers, and the hexadecimal text
// of the text key.
json::array parameters_of(const ModelFormat& format) {
  json::array out;
  for (const auto& line : format.keys) {
    json::object parameter{{"name", line.key->name}};
    switch (line.key->width) {
      case ParamKeyWidth::Bits16:
        parameter["bits"] = 16;
        parameter["default"] = line.value;
        break;
      case ParamKeyWidth::Bits64:
        parameter["bits"] = 64;
        parameter["default"] = line.value;
        break;
      case ParamKeyWidth::HexText:
        parameter["bits"] = 16;
        parameter["default"] = fmt::format("{:04X}", line.value);
        break;
    }
    out.push_back(std::move(parameter));
  }
  return out;
}

json::value models_body() {
  json::array out;
  for (const auto& model : board_models()) {
    out.push_back(json::object{
        {"model", model.name},
        {"record", type_name(model.kind)},
        {"parser", model.format != nullptr},
        {"packager", packager_name(model.packager)},
        {"timing", model.timing},
        {"max_channels", model.max_channels},
        {"parameters", model.format ? parameters_of(*model.format) : json::array{}},
    });
  }
  return out;
}

asio::awaitable<Outcome<json::value>> list_board_models(HandlerContext&) {
  // The table never changes while the process runs.
  static const json::value body = models_body();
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
  return fmt::format("metadata: params: channels: {} is more than model {:?} can hold ({})", channels,
                     model, limit);
}

json::object board_models_schema() {
  using namespace openapi;
  auto parameter = object_schema(
      "A key of an acquisition's params that the model's parser reads, with the value used when "
      "the key is absent. `stop_word` is hexadecimal text; the others are unsigned integers of "
      "`bits` bits.",
      json::object{{"name", string_schema()},
                   {"bits", unsigned_schema("int32")},
                   {"default", json::object{{"oneOf", json::array{unsigned_schema("int64"), string_schema()}}}}},
      json::array{"name", "bits", "default"});
  auto model = object_schema(
      "One board model.",
      json::object{
          {"model", described(string_schema(), "The model string of PUT /server/data-format and of an "
                                               "acquisition's params (exact, case-sensitive).")},
          {"record", described(string_schema(), "The record type its events parse into.")},
          {"parser", described(boolean_schema(), "Whether recorded events of this model can be parsed.")},
          {"packager", json::object{{"type", "string"},
                                    {"enum", json::array{"default", "gralion"}},
                                    {"description", "How the server cuts the board's stream into events."}}},
          {"timing", described(boolean_schema(), "Whether its events carry per-window timing values.")},
          {"parameters", json::object{{"type", "array"}, {"items", parameter}}},
          {"max_channels", described(unsigned_schema("int64"),
                                     "The most channels an acquisition of this model may name "
                                     "(POST /acq refuses more).")}},
      json::array{"model", "record", "parser", "packager", "timing", "parameters", "max_channels"});
  return json::object{{"type", "array"}, {"items", model}};
}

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
