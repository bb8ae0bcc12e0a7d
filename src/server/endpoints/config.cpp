#include "server/endpoints/config.h"

#include <boost/asio/awaitable.hpp>

#include "server/endpoints/board_models.h"
#include "server/endpoints/data_format.h"
#include "server/endpoints/debug_info.h"
#include "server/worker_outcome.h"

namespace tarn {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kTarget = "tarnserve::web_api::config";

SpanOptions span_options() { return SpanOptions{.target = std::string(kTarget)}; }

// The workers stop before the answer; the HTTP server itself keeps running until its
// owner cancels it. A stop request nobody answers (the workers already stopped) ends
// in Timeout rather than a dropped exchange.
asio::awaitable<Outcome<NoBody>> shutdown(HandlerContext& ctx) {
  TARN_INFO(kTarget, &ctx.span, "Shutting down server...");
  // Awaited into a variable: g++ 12 miscompiles a co_await used directly as an if condition.
  auto stopped = co_await ctx.state.workers->stop();
  // Three workers are asked at once; which of them failed is not told apart.
  co_return answered(ctx, "a worker", std::move(stopped)).map([] { return NoBody{}; });
}

Route shutdown_route() {
  return make_route<>(
      http::verb::put, "/server/shutdown",
      openapi::Operation{
          .operation_id = "shutdown",
          .tag = "config",
          .summary = "Shut down the server.",
          .description = "Shut down the server.",
          // The document needs a responses object; the workers' stop is
          // what the answer confirms.
          .responses = {{"200", "Workers stopped"},
                        openapi::timeout_response("A worker did not confirm its stop in time (the "
                                                  "workers were already stopped)")},
      },
      span_options(), shutdown);
}

}  // namespace

EndpointGroup config_endpoints() {
  EndpointGroup group;
  group.routes.push_back(data_format_route());
  group.routes.push_back(shutdown_route());
  group.routes.push_back(debug_info_route());
  group.routes.push_back(board_models_route());
  add_debug_info_schemas(group);
  add_board_models_schemas(group);
  return group;
}

}  // namespace tarn
