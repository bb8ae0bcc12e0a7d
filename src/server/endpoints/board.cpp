#include "server/endpoints/board.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>

#include "base/hex.h"
#include "connection/connection.h"
#include "server/link_refusal.h"
#include "server/worker_outcome.h"
#include "workers/answer_worker.h"
#include "workers/connection_worker.h"

namespace tarn {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

constexpr std::string_view kTarget = "tarnserve::web_api::board";
constexpr std::chrono::milliseconds kReadLimitPerCommand{50};
constexpr std::size_t kReadLimitCommands = 100;
constexpr std::uint8_t kReadMarker = 0xAD;
static_assert(kMaxCommandsPerRequest == 4096, "the operations' descriptions name the cap");

// Commands in requests, answers in the read response.
struct DataPackages {
  std::vector<std::string> packages;

  static constexpr std::string_view schema_name = "DataPackages";

  // Checks only the shape, a list of strings. Hexadecimal text is checked in decode_packages,
  // which can name the package at fault.
  static tl::expected<DataPackages, std::string> from_json(const json::value& value) {
    auto fields = JsonFields::of(value, "struct DataPackages");
    if (!fields) return tl::unexpected(fields.error());
    auto packages = fields->required<std::vector<std::string>>("packages");
    if (!packages) return tl::unexpected(packages.error());
    return DataPackages{std::move(*packages)};
  }

  // Each package is quoted and escaped on its own before joining, so a comma or quote inside one
  // cannot be mistaken for a separator: two packages print as ["ad01", "ad02"], none as [].
  std::string debug() const {
    std::vector<std::string> quoted;
    quoted.reserve(packages.size());
    for (const auto& p : packages) quoted.push_back(fmt::format("{:?}", p));
    return fmt::format("DataPackages {{ packages: [{}] }}", fmt::join(quoted, ", "));
  }

  static constexpr std::string_view reply_model_name = "DataPackages";
  static constexpr std::string_view reply_description =
      "Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events.";
  static auto reply_fields() {
    return std::tuple{
        reply_field(&DataPackages::packages, "packages", "Hex-encoded data packages",
                    json::object{{"type", "array"}, {"items", openapi::hex_schema()}})};
  }
  static json::value reply_example() {
    return json::object{{"packages", json::array{"ad010000", "ad020000"}}};
  }
};

// Shared by the decoder, its error text and the API document, so that the three agree on the
// parameter's name.
constexpr std::string_view kCommandsKey = "commands";

// What the JSON body of a request holds, found by one pass over its text that keeps none of
// it: the elements of its top-level `packages` array, and every value in it. A body of tiny
// commands takes many times its own size once decoded, so a body is decoded only after this
// pass has found it small enough in elements (and, where a link is needed, after the link
// has been found open).
struct BodyScan {
  std::size_t commands = 0;   // elements of `packages`, up to one past the cap
  std::size_t values = 0;     // every value, up to one past its cap
  bool too_many = false;      // the scan stopped at a cap
  bool syntax_error = false;  // the text is no JSON document; decoding explains why
  // An object whose `packages` is an array of strings: anything else is refused by decoding
  // (cheap, with so few values), which explains the mismatch.
  bool shape_ok = false;
};

// Every value a body of kMaxCommandsPerRequest commands needs, with room for a few fields
// the model ignores.
constexpr std::size_t kMaxBodyValues = kMaxCommandsPerRequest + 64;

class BodyScanHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  BodyScan scan;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code& ec) {
    if (depth_ == 0) top_is_object_ = true;
    if (!value(ec, false)) return false;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_array_begin(boost::system::error_code& ec) {
    array_next_ = true;
    const bool counted = value(ec, false);
    array_next_ = false;
    if (!counted) return false;
    ++depth_;
    if (depth_ == 2 && key_is_packages_) packages_depth_ = depth_;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
    if (depth_ == 1 && key_.size() < 16) key_.append(part.substr(0, 16));
    return true;
  }
  bool on_key(std::string_view part, std::size_t n, boost::system::error_code& ec) {
    on_key_part(part, n, ec);
    if (depth_ == 1) {
      key_is_packages_ = key_ == "packages";
      if (key_is_packages_) packages_seen_ = true;
    }
    key_.clear();
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, boost::system::error_code& ec) {
    return value(ec, true);
  }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, boost::system::error_code& ec) {
    return value(ec, false);
  }
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code& ec) {
    return value(ec, false);
  }
  bool on_double(double, std::string_view, boost::system::error_code& ec) {
    return value(ec, false);
  }
  bool on_bool(bool, boost::system::error_code& ec) { return value(ec, false); }
  bool on_null(boost::system::error_code& ec) { return value(ec, false); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

  // Called once the whole document has been scanned.
  bool shape_ok() const { return top_is_object_ && packages_seen_ && !misshapen_; }

 private:
  bool value(boost::system::error_code& ec, bool is_string) {
    if (packages_depth_ != 0 && depth_ == packages_depth_) {
      ++scan.commands;
      if (!is_string) misshapen_ = true;
    } else if (depth_ == 1 && key_is_packages_) {
      // The value of `packages` itself: only an array opens `packages_depth_`.
      misshapen_ = misshapen_ || !array_next_;
    }
    ++scan.values;
    if (scan.commands > kMaxCommandsPerRequest || scan.values > kMaxBodyValues) {
      scan.too_many = true;
      ec = boost::json::error::exception;  // any error stops the parser; `too_many` says why
      return false;
    }
    return true;
  }
  bool close() {
    if (depth_ == packages_depth_) packages_depth_ = 0;
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::size_t packages_depth_ = 0;  // depth inside the top-level `packages` array, or 0
  bool key_is_packages_ = false;
  bool packages_seen_ = false;
  bool top_is_object_ = false;
  bool misshapen_ = false;
  bool array_next_ = false;  // the value being counted opens an array
  std::string key_;
};

BodyScan scan_body(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = 128;  // as the decoding itself
  boost::json::basic_parser<BodyScanHandler> parser(options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  BodyScan scan = parser.handler().scan;
  scan.shape_ok = parser.handler().shape_ok();
  if (ec) {
    scan.syntax_error = !scan.too_many;
  } else if (body.substr(used).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    scan.syntax_error = true;
  }
  return scan;
}

std::string too_many_commands(std::size_t at_least) {
  return fmt::format("the request holds {} or more commands; at most {} are taken per request",
                     at_least, kMaxCommandsPerRequest);
}

// The commands of a request as its input decoding leaves them: from the query of
// GET /board/raw, decoded at once (its length is bounded by the head), or still in the body.
struct CommandsInput {
  std::optional<DataPackages> from_query;
  std::size_t body_bytes = 0;

  std::string debug() const {
    return from_query ? from_query->debug() : fmt::format("{} bytes of JSON", body_bytes);
  }
};

// The commands of PUT /board/raw: the JSON body, left undecoded for the handler.
struct WriteCommands {
  using Model = CommandsInput;
  static constexpr std::string_view default_field = "payload";
  static constexpr bool takes_body = true;

  static tl::expected<CommandsInput, Rejection> decode(const HttpRequest& request) {
    return CommandsInput{std::nullopt, request.body().size()};
  }
  static std::string describe(const CommandsInput& value) { return value.debug(); }
  static void document(openapi::Operation& op) {
    openapi::document_json_body(op, openapi::schema_ref(DataPackages::schema_name));
  }
};

// The read commands of GET /board/raw: the `commands` query parameter (hexadecimal
// commands separated by commas) when it is given, else the JSON body. Browsers cannot send
// a body with GET, so the interactive page documents only the parameter.
struct ReadCommands {
  using Model = CommandsInput;
  static constexpr std::string_view default_field = "payload";
  static constexpr bool takes_body = true;  // the JSON form

  static tl::expected<CommandsInput, Rejection> decode(const HttpRequest& request) {
    const auto given = query_params(request).optional<std::string>(kCommandsKey);
    if (!given) return tl::unexpected(query_rejection(given.error()));
    if (!*given) return CommandsInput{std::nullopt, request.body().size()};
    DataPackages commands;
    if ((*given)->empty()) return CommandsInput{std::move(commands)};  // an empty list
    std::string_view rest = **given;
    for (;;) {
      const auto comma = rest.find(',');
      commands.packages.emplace_back(rest.substr(0, comma));
      if (commands.packages.back().empty()) {
        return tl::unexpected(
            query_rejection(fmt::format("invalid value for field `{}`: command {} is empty",
                                        kCommandsKey, commands.packages.size())));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return CommandsInput{std::move(commands)};
  }
  static std::string describe(const CommandsInput& value) { return value.debug(); }
  static void document(openapi::Operation& op) {
    // No maxItems: past a few thousand commands the query outgrows the head's limit (431)
    // before the cap is reached; the description states the cap.
    json::object schema{{"type", "array"}, {"items", openapi::hex_schema(1)}};
    auto parameter = openapi::query_parameter(
        kCommandsKey, std::move(schema), true,
        fmt::format("The read commands, as hexadecimal text separated by commas (for example "
                    "`AD010000,AD020000`); an empty value is an empty list. Each must be a read "
                    "command (first byte `AD`); at most {} of them.\n\n"
                    "Clients that can send a body with GET may leave this parameter out and send "
                    "`{{\"packages\": [...]}}` as a JSON body instead.",
                    kMaxCommandsPerRequest));
    parameter["style"] = "form";
    parameter["explode"] = false;
    op.parameters.push_back(
        openapi::with_example(std::move(parameter), json::array{"ad010000", "ad020000"}));
    openapi::document_query(op);
    openapi::document_json_refusals(op);
  }
};

// A request that ends before its commands are sent: a plain-text rejection of the body (as
// the HTTP layer gives for bodies that do not decode) or a request error.
using Refusal = std::variant<Rejection, RequestError>;

// Counts the commands without decoding them: the cap, and whether there are any.
tl::expected<std::size_t, Refusal> count_commands(HandlerContext& ctx, const CommandsInput& input) {
  if (input.from_query) {
    const auto n = input.from_query->packages.size();
    if (n > kMaxCommandsPerRequest) {
      return tl::unexpected(ctx.refuse(RequestError::InvalidArguments, too_many_commands(n)));
    }
    return n;
  }
  if (auto refused = json_content_type_rejection(ctx.request)) {
    return tl::unexpected(std::move(*refused));
  }
  const auto scan = scan_body(ctx.request.body());
  if (scan.too_many) {
    const std::string why =
        scan.commands > kMaxCommandsPerRequest
            ? too_many_commands(scan.commands)
            : fmt::format(
                  "the body holds more than {} JSON values; a request carries at most "
                  "{} commands",
                  kMaxBodyValues, kMaxCommandsPerRequest);
    return tl::unexpected(ctx.refuse(RequestError::InvalidArguments, why));
  }
  if (scan.syntax_error || !scan.shape_ok) {
    // So few values that decoding is cheap, and it says what is wrong.
    auto decoded = decode_json<DataPackages>(ctx.request);
    if (!decoded) return tl::unexpected(std::move(decoded.error()));
  }
  return scan.commands;
}

// Every package decoded; when one of them is not valid hexadecimal text nothing at all is
// sent, and the request is refused naming that package.
tl::expected<std::vector<Bytes>, Refusal> decode_packages(HandlerContext& ctx,
                                                          CommandsInput input) {
  DataPackages payload;
  if (input.from_query) {
    payload = std::move(*input.from_query);
  } else {
    auto decoded = decode_json<DataPackages>(ctx.request);
    if (!decoded) return tl::unexpected(std::move(decoded.error()));
    payload = std::move(*decoded);
  }
  std::vector<Bytes> commands;
  commands.reserve(payload.packages.size());
  for (std::size_t i = 0; i < payload.packages.size(); ++i) {
    auto bytes = decode_hex(payload.packages[i]);
    if (!bytes) {
      return tl::unexpected(ctx.refuse(
          RequestError::InvalidArguments,
          fmt::format("packages[{}] {:?}: {}", i, payload.packages[i], message(bytes.error()))));
    }
    commands.push_back(std::move(*bytes));
  }
  return commands;
}

// The first command that is not a read command refuses the whole request.
std::optional<RequestError> refuse_non_reads(HandlerContext& ctx,
                                             const std::vector<Bytes>& commands,
                                             const CommandsInput& input) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!commands[i].empty() && commands[i][0] == kReadMarker) continue;
    const std::string& text =
        input.from_query ? input.from_query->packages[i] : encode_hex(commands[i]);
    return ctx.refuse(RequestError::InvalidArguments,
                      fmt::format("packages[{}] {:?} is not a read command (a read command "
                                  "starts with byte AD); nothing was sent",
                                  i, text));
  }
  return std::nullopt;
}

Outcome<HttpResponse> refused(Refusal refusal) {
  if (auto* rejection = std::get_if<Rejection>(&refusal)) return to_response(*rejection);
  return tl::unexpected(std::get<RequestError>(refusal));
}

asio::awaitable<Outcome<HttpResponse>> write(HandlerContext& ctx, CommandsInput input) {
  auto count = count_commands(ctx, input);
  if (!count) co_return refused(std::move(count.error()));
  if (*count == 0 && !input.from_query) {
    // Nothing to send, with or without a link; decoding still checks the shape.
    auto none = decode_packages(ctx, std::move(input));
    if (!none) co_return refused(std::move(none.error()));
    co_return detail::json_response(nullptr);
  }
  // Without a link the commands are never decoded.
  auto requested = co_await ctx.state.workers->connection().connection();
  auto link = answered(ctx, "the connection worker", std::move(requested)).and_then(needs_link);
  if (!link) co_return tl::unexpected(link.error());
  auto commands = decode_packages(ctx, std::move(input));
  if (!commands) co_return refused(std::move(commands.error()));
  auto outcome = co_await ctx.state.workers->send_write_commands(std::move(*commands));
  auto sent =
      answered(ctx, "the connection worker", std::move(outcome), [&ctx](const WorkerError& error) {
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
      });
  if (!sent) co_return tl::unexpected(sent.error());
  co_return detail::json_response(nullptr);
}

asio::awaitable<Outcome<HttpResponse>> read(HandlerContext& ctx, CommandsInput input) {
  auto count = count_commands(ctx, input);
  if (!count) co_return refused(std::move(count.error()));
  // Without a link the commands are never decoded.
  auto requested = co_await ctx.state.workers->connection().connection();
  auto link = answered(ctx, "the connection worker", std::move(requested)).and_then(needs_link);
  if (!link) co_return tl::unexpected(link.error());
  if (auto lost = refuse_if_lost(ctx, *link)) co_return tl::unexpected(*lost);
  auto query = input.from_query;
  auto commands = decode_packages(ctx, std::move(input));
  if (!commands) co_return refused(std::move(commands.error()));
  if (auto wrong = refuse_non_reads(ctx, *commands, CommandsInput{std::move(query)})) {
    co_return tl::unexpected(*wrong);
  }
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
  co_return detail::json_response(write_reply(answers));
}

}  // namespace

EndpointGroup board_endpoints() {
  EndpointGroup group;
  group.routes.push_back(make_route<WriteCommands>(
      http::verb::put, "/board/raw",
      openapi::Operation{
          .operation_id = "write",
          .tag = "board",
          .summary = "Send non-read command(s) to the board.",
          .description = "Send non-read command(s) to the board.\n\n"
                         "Sends one or more commands which are not \"read\" commands.\n"
                         "This will write the commands to the board as quickly as possible,\n"
                         "in the same order that the commands are given.\n\n"
                         "Sending a \"read\" command using this method is discouraged, since it\n"
                         "may misalign the responses for true read commands for the ASIC since\n"
                         "they do not support command IDs.\n\n"
                         "At most 4096 commands per request; without a board connection the\n"
                         "commands are refused (409) before they are decoded.",
          .responses = {{"200", "Data written successfully"},
                        {"400", "A package is not hexadecimal text, or more than 4096 commands"},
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
              "The commands and answers are both hex strings.\n\n"
              "Only read commands (first byte AD) are sent; a request holding any other\n"
              "command is refused (400) and nothing is sent. At most 4096 commands per\n"
              "request; without a board connection the commands are refused (409)\n"
              "before they are decoded.",
          .responses = {{"200", "Read data successfully", openapi::schema_ref("DataPackages")},
                        {"400",
                         "A command is not hexadecimal text or not a read command, or "
                         "more than 4096 commands"},
                        {"408", "Board did not send a response in time"},
                        {"409", "No board connection"},
                        {"500", "Server failed to read data"},
                        {"503", "The board link is lost and is being reopened"}},
      },
      SpanOptions{
          .target = std::string(kTarget), .record_state = false, .input_names = {"payload"}},
      read));
  group.add_replies<DataPackages>();
  return group;
}

}  // namespace tarn
