// The ends of the pipeline's data channels, whose unit is a separately allocated run of
// bytes (`Bytes`) whose ownership passes to the receiver.
#pragma once

#include "base/bytes.h"
#include "runtime/channel.h"

namespace tarn {

using BytesSender = Sender<Bytes>;
using BytesReceiver = Receiver<Bytes>;

}  // namespace tarn
