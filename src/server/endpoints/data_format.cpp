/*
 * Turns the query of a data format request into a packager configuration and hands it to the
 * package worker. The route passes the decoded query to the handler, which has parse() check and
 * convert the stop words before anything reaches the worker, so a refused request changes nothing.
 * An unknown model only causes a warning, whereas a bad stop word ends the request.
 */
#include "server/endpoints/data_format.h"

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "acq/board_models.h"
#include "server/endpoints/board_models.h"
#include "server/worker_outcome.h"
#include "workers/package_worker.h"

namespace tarn {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kTarget = "tarnserve::web_api::config";

// The payload is taken by value so that it lives in the coroutine's frame across the wait for the
// worker.
asio::awaitable<Outcome<std::nullptr_t>> set_packager_configuration(HandlerContext& ctx,
                                                                    DataFormatConfig payload) {
  auto config = payload.parse();
  if (!config) co_return tl::unexpected(ctx.refuse(RequestError::InvalidArguments, config.error()));
  // Accepted all the same: the stream is still cut and recorded with the default packager.
  if (!find_board_model(config->model)) {
    // The model is client text: {:?} quotes it and escapes control characters, so a line break in
    // it cannot split the log line.
    TARN_WARN(kTarget, &ctx.span,
              fmt::format("Unknown board model {:?}: its events are recorded with the default "
                          "packager but cannot be parsed. Known models: {}",
                          config->model, known_model_names()));
  }
  // The configuration is moved away here, so the model lookup and the warning that read it have to
  // come first.
  auto reply = co_await ctx.state.workers->package().set_configuration(std::move(*config));
  // Setting a configuration always succeeds once the worker answers.
  co_return answered(ctx, "the package worker", std::move(reply)).map(to_null);
}

}  // namespace

// With events "FACEFACE" and answers "CAFE" the result holds the four bytes FA CE FA CE and the
// two bytes CA FE. The model is passed on unchecked; judging it is left to the handler.
tl::expected<PackagerConfig, std::string> DataFormatConfig::parse() const {
  auto event_stop_word = decode_hex(events);
  if (!event_stop_word)
    return tl::unexpected(fmt::format("events: {}", message(event_stop_word.error())));
  auto answer_stop_word = decode_hex(answers);
  if (!answer_stop_word)
    return tl::unexpected(fmt::format("answers: {}", message(answer_stop_word.error())));
  // An empty stop word matches everywhere and equal ones leave answers and events told apart
  // only by length: either way register reads time out and the run records nonsense.
  if (event_stop_word->empty())
    return tl::unexpected(std::string("events: the stop word is empty"));
  if (answer_stop_word->empty())
    return tl::unexpected(std::string("answers: the stop word is empty"));
  // Compares the decoded bytes, not the texts, so two spellings of the same bytes count as equal.
  if (*event_stop_word == *answer_stop_word) {
    return tl::unexpected(std::string("answers: the stop word equals the event stop word"));
  }
  // The stop words are moved out only after the last check has read them; the model is copied
  // because parse() is const.
  return PackagerConfig{model, std::move(*event_stop_word), std::move(*answer_stop_word)};
}

Route data_format_route() {
  return make_route<Query<DataFormatConfig>>(
      http::verb::put, "/server/data-format",
      openapi::Operation{
          .operation_id = "set_packager_configuration",
          .tag = "config",
          .summary = "Set the board model and the stop words of its data stream.",
          .description =
              "Set the board model and the stop words of its data stream.\n\n"
              "The event stop word ends each event and the answer stop word ends each answer "
              "to a register read; both are given as hexadecimal text, neither may be empty and "
              "they must differ.\n\n"
              "The model is one of those listed by GET /server/models. Another model text is "
              "accepted and recorded with the default packager, but its events cannot be parsed; "
              "the server logs a warning and the status page shows it as unknown.\n\n"
              "Setting the stop words will also (re)start the packager.",
          .responses = {{"200", "Set stop words successfully"},
                        {"400", "Stop words were not valid hex"},
                        openapi::timeout_response()},
      },
      SpanOptions{.target = std::string(kTarget), .input_names = {"payload"}},
      set_packager_configuration);
}

}  // namespace tarn
