// The board endpoints (OpenAPI tag "board"): talking to the board in its own command
// language, with commands and answers as hexadecimal text.
//   PUT /board/raw  writes commands that expect no answer, through the connection worker,
//                   in order, stopping at the first failure;
//   GET /board/raw  sends read commands straight on the open link and answers with the
//                   board's answers in command order, waiting 50 ms per command (at most 5 s).
// A request whose `packages` hold text that is not valid hexadecimal is refused with
// "invalid arguments" (400) before anything is sent.
// Thread safety: the routes are immutable and their handlers reentrant.
#pragma once

#include "server/route.h"

namespace tarn {

EndpointGroup board_endpoints();

}  // namespace tarn
