// How HTTP handlers turn what a worker request gave them into their own outcome.
//
// A request that got no result from its worker (either RequestFailure: the worker has ended,
// or it sent nothing within the request limit) is answered with Timeout; `answered` is the
// one place that says so. The forms that take the handler's context and the worker (as the
// subject of a sentence: "the storage worker") also give the client the reason, naming the
// worker and what went wrong: "the storage worker did not answer within 5 s". A worker result
// that is itself an expected (a reply with the worker's own error kinds) is flattened with the
// handler's mapping of those kinds, so a handler reads as one chain:
//
//   auto status = co_await workers.connection().disconnect();
//   co_return answered(ctx, "the connection worker", std::move(status), [](const
//   ConnectionRefusal&) {
//     return RequestError::DisconnectFailed;
//   }).map(to_null);
//
// Thread safety: pure functions over values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <tl/expected.hpp>

#include "connection/connection.h"
#include "server/request_error.h"
#include "server/route.h"
#include "workers/request.h"

namespace tarn {

constexpr RequestError request_error(RequestFailure) { return RequestError::Timeout; }

// The worker's result, or Timeout when the request failed.
template <class T>
Outcome<T> answered(Requested<T> requested) {
  return std::move(requested).map_error([](RequestFailure f) { return request_error(f); });
}

// The worker's reply flattened: Timeout when the request failed, `map(kind)` when the worker
// answered with one of its error kinds.
template <class T, class E, class Map>
Outcome<T> answered(Requested<tl::expected<T, E>> requested, Map map) {
  return answered(std::move(requested)).and_then([&map](tl::expected<T, E>&& reply) -> Outcome<T> {
    return std::move(reply).map_error(map);
  });
}

// Why a request to `worker` got no result, in the client's words.
inline std::string request_failure_reason(std::string_view worker, RequestFailure failure) {
  if (failure == RequestFailure::WorkerEnded) {
    return fmt::format("{} has ended; the command could not be queued", worker);
  }
  return fmt::format("{} did not answer within {} s", worker, kWorkerRequestTimeout.count());
}

// As `answered` above; a failed request also tells the client which worker failed and how.
template <class T>
Outcome<T> answered(HandlerContext& ctx, std::string_view worker, Requested<T> requested) {
  return std::move(requested).map_error([&](RequestFailure f) {
    return ctx.refuse(request_error(f), request_failure_reason(worker, f));
  });
}

// As the flattening `answered` above, with the reason of a failed request. `map` may give its
// own reason through `ctx.refuse`.
template <class T, class E, class Map>
Outcome<T> answered(HandlerContext& ctx, std::string_view worker,
                    Requested<tl::expected<T, E>> requested, Map map) {
  return answered(ctx, worker, std::move(requested))
      .and_then([&map](tl::expected<T, E>&& reply) -> Outcome<T> {
        return std::move(reply).map_error(map);
      });
}

// For `.map(to_null)`: a success answered with the JSON body null.
inline constexpr auto to_null = [](auto&&...) { return nullptr; };

// The open link where one is needed: NotConnected when there is none.
inline Outcome<Connection> needs_link(std::optional<Connection>&& link) {
  if (!link) return tl::unexpected(RequestError::NotConnected);
  return std::move(*link);
}

}  // namespace tarn
