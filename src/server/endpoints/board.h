// The board endpoints (OpenAPI tag "board"): talking to the board in its own command
// language, with commands and answers as hexadecimal text.
//   PUT /board/raw  writes commands that expect no answer, through the connection worker,
//                   in order, stopping at the first failure;
//   GET /board/raw  sends read commands straight on the open link and answers with the
//                   board's answers in command order, waiting 50 ms per command (at most 5 s).
// A request whose `packages` hold text that is not valid hexadecimal is refused with
// "invalid arguments" (400) before anything is sent, and so is a read whose commands are
// not all read commands (first byte 0xAD; the detail names the first that is not).
//
// Memory: decoded, a body of tiny commands takes many times its own size, so the commands
// are first counted in one pass that keeps nothing: more than kMaxCommandsPerRequest (or a
// body of many other values) is refused with 400, and a request that needs a link while none
// is open is answered 409 before anything is decoded. A write of an empty list still
// answers null with or without a link.
// Thread safety: the routes are immutable and their handlers reentrant.
#pragma once

#include <cstddef>

#include "server/route.h"

namespace tarn {

// Most commands one request to /board/raw may carry; a register map is read in a few
// hundred, and 4096 tiny commands decode to well under a megabyte.
inline constexpr std::size_t kMaxCommandsPerRequest = 4096;

EndpointGroup board_endpoints();

}  // namespace tarn
