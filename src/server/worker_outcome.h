// How HTTP handlers turn what a worker request gave them into their own outcome.
//
// A request that got no result from its worker (either RequestFailure: the worker has ended,
// or it sent nothing within the request limit) is answered with Timeout; `answered` is the
// one place that says so. A worker result that is itself an expected (a reply with the
// worker's own error kinds) is flattened with the handler's mapping of those kinds, so a
// handler reads as one chain:
//
//   auto status = co_await workers.connection().disconnect();
//   co_return answered(std::move(status), [](ConnectionWorkerError) {
//     return RequestError::DisconnectFailed;
//   }).map(to_null);
//
// Thread safety: pure functions over values.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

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

// For `.map(to_null)`: a success answered with the JSON body null.
inline constexpr auto to_null = [](auto&&...) { return nullptr; };

// The open link where one is needed: NotConnected when there is none.
inline Outcome<Connection> needs_link(std::optional<Connection>&& link) {
  if (!link) return tl::unexpected(RequestError::NotConnected);
  return std::move(*link);
}

}  // namespace tarn
