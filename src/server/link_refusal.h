// How a handler refuses a command to a board link that has gone: at once, 503 LinkLost, with
// the reason the reader found ("the board link is lost: /dev/ttyUSB0: Input/output error"),
// instead of waiting for a device that is not there and failing with an unknown error.
// Only device links are refused: a UDP link reported lost still sends, since a datagram is
// how a board that comes back learns of it.
//
// Thread safety: pure functions over the handler's own context.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "connection/connection.h"
#include "server/route.h"
#include "workers/pipeline_stats.h"
#include "workers/workers.h"

namespace tarn {

inline std::string link_lost_detail(const LinkStatus& status) {
  return fmt::format("the board link is lost: {}", status.reason);
}

// LinkLost when `link` is a device link that is not up.
inline std::optional<RequestError> refuse_if_lost(HandlerContext& ctx, const Connection& link) {
  if (!link.is_device() || link.health()->is_up()) return std::nullopt;
  return ctx.refuse(RequestError::LinkLost, link_lost_detail(link.health()->status()));
}

// LinkLost for a command the connection worker refused because its link has gone; the
// reason is the open link's, as the reader last saw it.
inline RequestError link_lost(HandlerContext& ctx) {
  auto status = ctx.state.workers->stats().link_status();
  return ctx.refuse(RequestError::LinkLost,
                    status ? link_lost_detail(*status) : std::string("the board link is lost"));
}

}  // namespace tarn
