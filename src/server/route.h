// One HTTP API endpoint, declared once: method, path, its OpenAPI operation and its
// handler. The router serves exactly the declared routes and the OpenAPI document lists
// exactly their operations, so the two cannot drift apart.
//
// A resource file exports an `EndpointGroup` (its routes and the component schemas its
// models use). Routes are made with `make_route<Inputs...>`, which wraps a typed handler
//   asio::awaitable<Outcome<Out>> handler(HandlerContext&, Inputs::Model...)
// in the shared conventions: the inputs are decoded first (Query<T>, Json<T>, RawBody;
// a mismatch is answered with the plain-text rejection and the handler does not run; each
// input kind documents those rejections in the operation);
// the handler runs inside an INFO span named after its operation id with the state and the
// inputs as fields; a returned RequestError is logged at ERROR in that span with field
// `error` (and `reason`, when the handler gave one) and answered with its status and JSON
// body, whose `detail` is that reason; a success value is answered 200:
// NoBody as an empty body, BinaryBody as application/octet-stream, anything else as compact
// JSON: a reply model (reply_model.h) through its table, anything else through
// boost::json::value_from (so `nullptr` gives the body "null").
//
// Request bodies: a route takes one exactly when it has a Json<T> or RawBody input
// (`Route::takes_body`). Such an operation documents a 413 answer; the router gives these
// routes the server's body limit and every other route none, and the connection refuses a
// larger body from the request head, before reading any of it (`body_too_large`).
//
// Thread safety: a built Route is immutable; its handler may run on many connections at
// once. Handlers receive their own copy of the ServerState.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <tl/expected.hpp>

#include "logging/log.h"
#include "server/http_message.h"
#include "server/openapi.h"
#include "server/query_model.h"
#include "server/reply_model.h"
#include "server/request_decode.h"
#include "server/request_error.h"
#include "server/server_state.h"

namespace tarn {

template <class T>
using Outcome = tl::expected<T, RequestError>;

// Success answers that are not JSON.
struct NoBody {};
// Bytes answered as application/octet-stream: `data`, or when `streamed` is set, what it gives.
struct BinaryBody {
  std::string data;
  std::shared_ptr<StreamedBytes> streamed;
};

// What a running handler can reach besides its decoded inputs.
struct HandlerContext {
  const ServerState& state;
  const log::Span& span;
  const HttpRequest& request;
  // Why the request is refused, for the log record of the failure (field `reason`) and the
  // client (the body's `detail`): which input and what is wrong with it, where the error
  // kind alone does not say.
  std::string reason{};

  RequestError refuse(RequestError kind, std::string why) {
    reason = std::move(why);
    return kind;
  }
};

// How a handler's span is set up.
struct SpanOptions {
  std::string target{};  // "tarnserve::web_api::<resource>"
  bool record_state = true;
  // Field name per input, in input order; "" leaves that input out. Inputs beyond the
  // list use their default name ("query", "payload"; raw bodies are left out).
  std::vector<std::string> input_names{};
  bool log_errors = true;
  // Refusals a polling client waits out (nothing recorded yet, say): logged as with
  // `log_errors` off, at DEBUG with their reason, while every other failure stays an ERROR.
  std::vector<RequestError> quiet_errors{};
};

using Handler = std::function<boost::asio::awaitable<HttpResponse>(ServerState, HttpRequest)>;

struct Route {
  boost::beast::http::verb method;
  std::string path;
  openapi::Operation operation;
  Handler handler;
  bool takes_body = false;  // a Json<T> or RawBody input
};

// The plain-text 413 rejection of a body over `limit` bytes (0: the route takes none).
Rejection body_too_large(std::uint64_t limit);

// The routes of one resource (config, connection, board, acquisition) and the component
// schemas they refer to.
struct EndpointGroup {
  std::vector<Route> routes;
  boost::json::object schemas;
  // Replies written from generated values of each reply component, for the check that the
  // components describe what is sent.
  std::vector<ReplySamples> reply_samples{};

  // The components of reply models, from their tables.
  template <class... T>
  void add_replies() {
    (add_reply_components<T>(schemas, reply_samples), ...);
  }
};

// The diagnostic rendering of the state recorded in handler spans.
std::string describe_state(const ServerState& state);

// Renders a model for a span field: its `debug()` member when it has one, else fmt.
template <class T>
std::string describe_input(const T& value) {
  if constexpr (requires {
                  { value.debug() } -> std::convertible_to<std::string>;
                }) {
    return value.debug();
  } else {
    return fmt::format("{}", value);
  }
}

// Input kinds. Each decodes one part of the request and may document itself in the
// operation.

// The query string, read into a QueryModel (query_model.h), which documents its parameters.
template <QueryModel T>
struct Query {
  using Model = T;
  static constexpr std::string_view default_field = "query";
  static constexpr bool takes_body = false;
  static tl::expected<T, Rejection> decode(const HttpRequest& request) {
    return decode_query<T>(request);
  }
  static std::string describe(const T& value) { return describe_query(value); }
  static void document(openapi::Operation& op) {
    for (auto& p : query_parameters<T>()) op.parameters.push_back(p);
    openapi::document_query(op);
  }
};

// The body, read as JSON into a JsonModel. A model with a `static constexpr
// std::string_view schema_name` documents the request body as that component schema.
template <JsonModel T>
struct Json {
  using Model = T;
  static constexpr std::string_view default_field = "payload";
  static constexpr bool takes_body = true;
  static tl::expected<T, Rejection> decode(const HttpRequest& request) {
    return decode_json<T>(request);
  }
  static std::string describe(const T& value) { return describe_input(value); }
  static void document(openapi::Operation& op) {
    if constexpr (requires { T::schema_name; }) {
      openapi::document_json_body(op, openapi::schema_ref(T::schema_name));
    } else {
      openapi::document_json_body(op, boost::json::object{});
    }
  }
};

// The body as raw bytes, whatever its content type.
struct RawBody {
  using Model = std::string;
  static constexpr std::string_view default_field = "";
  static constexpr bool takes_body = true;
  static tl::expected<std::string, Rejection> decode(const HttpRequest& request) {
    return request.body();
  }
  static std::string describe(const std::string& value) {
    return fmt::format("{} bytes", value.size());
  }
  static void document(openapi::Operation& op) { openapi::document_raw_body(op); }
};

namespace detail {

HttpResponse json_response(const boost::json::value& value);
HttpResponse bytes_response(std::string data, std::shared_ptr<StreamedBytes> streamed = nullptr);
HttpResponse empty_response();
// The ERROR event of a failed handler (or, for handlers that log nothing, a DEBUG event
// carrying only the reason, when there is one).
void log_handler_error(const SpanOptions& options, const log::Span& span, RequestError error,
                       const std::string& reason);
// Span fields: the state when asked for, then each named input.
std::vector<log::Field> span_fields(const SpanOptions& options, const ServerState& state,
                                    std::vector<std::pair<std::string_view, std::string>> inputs);

template <class Out>
HttpResponse success_response(Out&& out) {
  using T = std::remove_cvref_t<Out>;
  if constexpr (std::is_same_v<T, NoBody>) {
    return empty_response();
  } else if constexpr (std::is_same_v<T, BinaryBody>) {
    return bytes_response(std::move(out.data), std::move(out.streamed));
  } else if constexpr (std::is_same_v<T, HttpResponse>) {
    return std::forward<Out>(out);
  } else if constexpr (NamedReply<T>) {
    return json_response(write_reply(out));
  } else {
    return json_response(boost::json::value_from(std::forward<Out>(out)));
  }
}

template <class... Inputs, class F, std::size_t... I>
boost::asio::awaitable<HttpResponse> run_handler(std::shared_ptr<const F> handler,
                                                 std::shared_ptr<const std::string> operation_id,
                                                 std::shared_ptr<const SpanOptions> options,
                                                 ServerState state, HttpRequest request,
                                                 std::index_sequence<I...>) {
  // Decode every input before anything runs; the first failure answers for the request.
  std::tuple<tl::expected<typename Inputs::Model, Rejection>...> decoded{
      Inputs::decode(request)...};
  const Rejection* rejection = nullptr;
  ((rejection =
        rejection ? rejection : (std::get<I>(decoded) ? nullptr : &std::get<I>(decoded).error())),
   ...);
  if (rejection) co_return to_response(*rejection);

  // Rendering the inputs can cost; only do it when the span is kept.
  std::vector<log::Field> fields;
  if (log::enabled(log::Level::Info, options->target)) {
    std::vector<std::pair<std::string_view, std::string>> recorded;
    auto record = [&](std::size_t index, std::string_view default_name, auto describe) {
      std::string_view name = index < options->input_names.size()
                                  ? std::string_view(options->input_names[index])
                                  : default_name;
      if (!name.empty()) recorded.emplace_back(name, describe());
    };
    (record(I, Inputs::default_field, [&] { return Inputs::describe(*std::get<I>(decoded)); }),
     ...);
    (void)record;  // unused by endpoints without inputs
    fields = span_fields(*options, state, std::move(recorded));
  }
  log::Span span(log::Level::Info, options->target, *operation_id, std::move(fields));
  HandlerContext context{state, span, request};
  auto outcome = co_await (*handler)(context, std::move(*std::get<I>(decoded))...);
  if (!outcome) {
    log_handler_error(*options, span, outcome.error(), context.reason);
    co_return to_response(outcome.error(), context.reason);
  }
  co_return success_response(std::move(*outcome));
}

}  // namespace detail

// Declares an endpoint. `handler` is called as
//   co_await handler(HandlerContext&, typename Inputs::Model...)
// and must return asio::awaitable<Outcome<Out>>. Keep it capture-free (a plain function
// or a lambda without captures): it is stored in the route and called on many
// connections. Inside handlers, await into a variable before testing the result:
// g++ 12 miscompiles a co_await used directly as an if or while condition.
template <class... Inputs, class F>
Route make_route(boost::beast::http::verb method, std::string path, openapi::Operation operation,
                 SpanOptions options, F handler) {
  (Inputs::document(operation), ...);
  constexpr bool takes_body = (false || ... || Inputs::takes_body);
  auto shared_handler = std::make_shared<const F>(std::move(handler));
  auto shared_id = std::make_shared<const std::string>(operation.operation_id);
  auto shared_options = std::make_shared<const SpanOptions>(std::move(options));
  Handler wrapped = [shared_handler, shared_id, shared_options](ServerState state,
                                                                HttpRequest request) {
    // The coroutine keeps its own references: it may outlive this wrapper's call.
    return detail::run_handler<Inputs...>(shared_handler, shared_id, shared_options,
                                          std::move(state), std::move(request),
                                          std::index_sequence_for<Inputs...>{});
  };
  return Route{method, std::move(path), std::move(operation), std::move(wrapped), takes_body};
}

}  // namespace tarn
