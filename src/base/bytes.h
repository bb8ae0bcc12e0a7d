// The one type of an owned run of bytes: an event, a misc-data blob, a command or answer,
// a chunk of the board's stream.
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <vector>

namespace tarn {

using Bytes = std::vector<std::uint8_t>;

}  // namespace tarn
