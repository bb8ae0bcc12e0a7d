/*
 * Builds what `run_handler` needs around a handler call: the span fields before it, then either a
 * 200 response or the log event of a failure. `body_too_large` stands apart, because that refusal
 * is made from the request head before a handler runs. No function here keeps state between calls.
 */
#include "server/route.h"

#include <algorithm>

#include <boost/beast/http/field.hpp>
#include <boost/json/serialize.hpp>

namespace tarn {

namespace http = boost::beast::http;

std::string describe_state(const ServerState& state) {
  return fmt::format("ServerState {{ output_root: {:?} }}", state.output_root.string());
}

Rejection body_too_large(std::uint64_t limit) {
  // 0 is what `Router::body_limit` gives for a route without a body input, so the text says that
  // instead of naming a limit of 0 bytes.
  if (limit == 0) return {http::status::payload_too_large, "This endpoint takes no request body"};
  return {http::status::payload_too_large,
          fmt::format("Request body is larger than the limit of {} bytes", limit)};
}

namespace detail {

HttpResponse json_response(const boost::json::value& value) {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = boost::json::serialize(value);
  return res;
}

HttpResponse bytes_response(std::string data, std::shared_ptr<StreamedBytes> streamed) {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "application/octet-stream");
  res.body() = std::move(data);
  res.body().streamed = std::move(streamed);
  return res;
}

HttpResponse empty_response() { return HttpResponse{http::status::ok, 11}; }

void log_handler_error(const SpanOptions& options, const log::Span& span, RequestError error,
                       const std::string& reason) {
  // A quiet error takes the same branch as `log_errors` off: with a reason it becomes a DEBUG
  // event, without one nothing is logged.
  const bool quiet = std::find(options.quiet_errors.begin(), options.quiet_errors.end(), error) !=
                     options.quiet_errors.end();
  if (options.log_errors && !quiet) {
    if (reason.empty()) {
      TARN_ERROR(options.target, &span, "", log::field("error", message(error)));
    } else {
      TARN_ERROR(options.target, &span, "", log::field("error", message(error)),
                 log::field("reason", reason));
    }
  } else if (!reason.empty()) {
    TARN_DEBUG(options.target, &span, "", log::field("error", message(error)),
               log::field("reason", reason));
  }
}

std::vector<log::Field> span_fields(const SpanOptions& options, const ServerState& state,
                                    std::vector<std::pair<std::string_view, std::string>> inputs) {
  std::vector<log::Field> fields;
  if (options.record_state) fields.push_back(log::Field{"state", describe_state(state)});
  // The names are views, so each is copied into its field, while the values are owned by `inputs`
  // and can be moved out.
  for (auto& [name, value] : inputs)
    fields.push_back(log::Field{std::string(name), std::move(value)});
  return fields;
}

}  // namespace detail

}  // namespace tarn
