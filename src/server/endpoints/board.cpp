#include "server/endpoints/board.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "connection/connection.h"
#include "server/link_refusal.h"
#include "server/worker_outcome.h"
#include "workers/answer_worker.h"
#include "workers/connection_worker.h"
#include "workers/packager_hex.h"

namespace tarn {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

constexpr std::string_view kTarget = "tarnserve::web_api::board";
constexpr std::chrono::milliseconds kReadLimitPerCommand{50};
constexpr std::size_t kReadLimitCommands = 100;

// Commands in requests, answers in the read response.
struct DataPackages {
  std::vector<std::string> packages;

  static constexpr std::string_view schema_name = "DataPackages";

  static tl::expected<DataPackages, std::string> from_json(const json::value& value) {
    auto fields = JsonFields::of(value, "struct DataPackages");
    if (!fields) return tl::unexpected(fields.error());
    auto packages = fields->required<std::vector<std::string>>("packages");
    if (!packages) return tl::unexpected(packages.error());
    return DataPackages{std::move(*packages)};
  }

  std::string debug() const {
    std::vector<std::string> quoted;
    quoted.reserve(packages.size());
    for (const auto& p : packages) quoted.push_back(fmt::format("{:?}", p));
    return fmt::format("DataPackages {{ packages: [{}] }}", fmt::join(quoted, ", "));
  }
};

void tag_invoke(json::value_from_tag, json::value& out, const DataPackages& v) {
  json::array packages;
  packages.reserve(v.packages.size());
  for (const auto& p : v.packages) packages.emplace_back(p);
  out = json::object{{"packages", std::move(packages)}};
}

json::object data_packages_schema() {
  return json::object{
      {"type", "object"},
      {"description",
       "Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events."},
      {"required", json::array{"packages"}},
      {"properties",
       json::object{{"packages", json::object{{"type", "array"},
                                              {"items", openapi::hex_schema()},
                                              {"description", "Hex-encoded data packages"}}}}},
      {"example", json::object{{"packages", json::array{"ad010000", "ad020000"}}}},
  };
}

constexpr std::string_view kCommandsKey = "commands";

// The read commands of GET /board/raw: the `commands` query parameter (hexadecimal
// commands separated by commas) when it is given, else the JSON body. Browsers cannot send
// a body with GET, so the interactive page documents only the parameter.
struct ReadCommands {
  using Model = DataPackages;
  static constexpr std::string_view default_field = "payload";
  static constexpr bool takes_body = true;  // the JSON form

  static tl::expected<DataPackages, Rejection> decode(const HttpRequest& request) {
    const auto given = query_params(request).optional<std::string>(kCommandsKey);
    if (!given) return tl::unexpected(query_rejection(given.error()));
    if (!*given) return decode_json<DataPackages>(request);
    DataPackages commands;
    if ((*given)->empty()) return commands;  // how an empty list is written
    std::string_view rest = **given;
    for (;;) {
      const auto comma = rest.find(',');
      commands.packages.emplace_back(rest.substr(0, comma));
      if (commands.packages.back().empty()) {
        return tl::unexpected(query_rejection(fmt::format(
            "invalid value for field `{}`: command {} is empty", kCommandsKey,
            commands.packages.size())));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return commands;
  }
  static std::string describe(const DataPackages& value) { return value.debug(); }
  static void document(openapi::Operation& op) {
    json::object schema{{"type", "array"}, {"items", openapi::hex_schema(1)}};
    auto parameter = openapi::query_parameter(
        kCommandsKey, std::move(schema), true,
        "The read commands, as hexadecimal text separated by commas (for example "
        "`AD010000,AD020000`); an empty value is an empty list.\n\n"
        "Clients that can send a body with GET may leave this parameter out and send "
        "`{\"packages\": [...]}` as a JSON body instead.");
    parameter["style"] = "form";
    parameter["explode"] = false;
    op.parameters.push_back(
        openapi::with_example(std::move(parameter), json::array{"ad010000", "ad020000"}));
    openapi::document_query(op);
    openapi::document_json_refusals(op);
  }
};

// Every package decoded; when one of them is not valid hexadecimal text nothing at all is
// sent, and the request is refused naming that package.
std::optional<std::vector<Bytes>> decode_packages(HandlerContext& ctx, const DataPackages& payload) {
  std::vector<Bytes> commands;
  commands.reserve(payload.packages.size());
  for (std::size_t i = 0; i < payload.packages.size(); ++i) {
    auto bytes = decode_hex(payload.packages[i]);
    if (!bytes) {
      ctx.reason = fmt::format("packages[{}] {:?}: {}", i, payload.packages[i], message(bytes.error()));
      return std::nullopt;
    }
    commands.push_back(std::move(*bytes));
  }
  return commands;
}

asio::awaitable<Outcome<std::nullptr_t>> write(HandlerContext& ctx, DataPackages payload) {
  auto commands = decode_packages(ctx, payload);
  if (!commands) co_return tl::unexpected(RequestError::InvalidArguments);
  auto outcome = co_await ctx.state.workers->send_write_commands(std::move(*commands));
  co_return answered(ctx, "the connection worker", std::move(outcome), [&ctx](const WorkerError& error) {
    const auto* connection_error = std::get_if<ConnectionWorkerError>(&error);
    if (connection_error && *connection_error == ConnectionWorkerError::NoConnection) {
      return RequestError::NotConnected;
    }
    if (connection_error && *connection_error == ConnectionWorkerError::LinkLost) {
      return link_lost(ctx);
    }
    TARN_ERROR(kTarget, &ctx.span,
               fmt::format("Failed to write data to board: {}", debug_string(error)));
    return RequestError::Unknown;
  }).map(to_null);
}

asio::awaitable<Outcome<DataPackages>> read(HandlerContext& ctx, DataPackages payload) {
  auto commands = decode_packages(ctx, payload);
  if (!commands) co_return tl::unexpected(RequestError::InvalidArguments);
  auto requested = co_await ctx.state.workers->connection().connection();
  auto link = answered(ctx, "the connection worker", std::move(requested)).and_then(needs_link);
  if (!link) co_return tl::unexpected(link.error());
  if (auto lost = refuse_if_lost(ctx, *link)) co_return tl::unexpected(*lost);
  const auto limit = kReadLimitPerCommand * std::min(commands->size(), kReadLimitCommands);
  auto results = co_await ctx.state.workers->answer().read_all(*link, std::move(*commands), limit);
  DataPackages answers;
  answers.packages.reserve(results.size());
  for (const auto& result : results) {
    if (!result) {
      co_return tl::unexpected(result.error() == AnswerWorkerError::ReceiveTimeout
                                   ? RequestError::Timeout
                                   : RequestError::Unknown);
    }
    answers.packages.push_back(encode_hex(*result));
  }
  co_return answers;
}

}  // namespace

EndpointGroup board_endpoints() {
  EndpointGroup group;
  group.routes.push_back(make_route<Json<DataPackages>>(
      http::verb::put, "/board/raw",
      openapi::Operation{
          .operation_id = "write",
          .tag = "board",
          .summary = "Send non-read command(s) to the board.",
          .description =
              "Send non-read command(s) to the board.\n\n"
              "Sends one or more commands which are not \"read\" commands.\n"
              "This will write the commands to the board as quickly as possible,\n"
              "in the same order that the commands are given.\n\n"
              "Sending a \"read\" command using this method is discouraged, since it\n"
              "may misalign the responses for true read commands for the ASIC since\n"
              "they do not support command IDs.",
          .responses = {{"200", "Data written successfully"},
                        {"400", "A package is not hexadecimal text"},
                        openapi::timeout_response(),
                        {"409", "No board connection"},
                        {"500", "Server failed to write data"},
                        {"503", "The board link is lost and is being reopened"}},
      },
      SpanOptions{.target = std::string(kTarget), .input_names = {"payload"}}, write));
  group.routes.push_back(make_route<ReadCommands>(
      http::verb::get, "/board/raw",
      openapi::Operation{
          .operation_id = "read",
          .tag = "board",
          .summary = "Read register(s) on the board",
          .description =
              "Read register(s) on the board\n\n"
              "Sends one or more \"read\" commands to the board, awaits the responses,\n"
              "and returns them as part of the response. If successful, the responses\n"
              "are guaranteed to be in the same order as the corresponding commands.\n\n"
              "The commands and answers are both hex strings.",
          .responses = {{"200", "Read data successfully", openapi::schema_ref("DataPackages")},
                        {"400", "A command is not hexadecimal text"},
                        {"408", "Board did not send a response in time"},
                        {"409", "No board connection"},
                        {"500", "Server failed to read data"},
                        {"503", "The board link is lost and is being reopened"}},
      },
      SpanOptions{.target = std::string(kTarget), .record_state = false,
                  .input_names = {"payload"}},
      read));
  group.schemas["DataPackages"] = data_packages_schema();
  return group;
}

}  // namespace tarn
