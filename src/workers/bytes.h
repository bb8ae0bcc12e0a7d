// The unit of the pipeline's data channels: a separately allocated run of bytes whose
// ownership passes to the receiver.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/channel.h"

namespace tarn {

using Bytes = std::vector<std::uint8_t>;
using BytesSender = Sender<Bytes>;
using BytesReceiver = Receiver<Bytes>;

}  // namespace tarn
