/*
 * Lays out the datagram header most significant byte first, independent of host byte order.
 */
#include "boardsim/stream_format.h"

#include <algorithm>

namespace tarn::boardsim {

void write_datagram_header(std::span<std::uint8_t, datagram_header_size> out, std::uint32_t counter,
                           std::uint16_t payload_size, PayloadKind kind) {
  // Bytes 7 to 15 are not set below, so this keeps them zero.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  out[0] = static_cast<std::uint8_t>(counter >> 24);
  out[1] = static_cast<std::uint8_t>(counter >> 16);
  out[2] = static_cast<std::uint8_t>(counter >> 8);
  out[3] = static_cast<std::uint8_t>(counter);
  // A payload of 1484 bytes gives 5, then 204.
  out[4] = static_cast<std::uint8_t>(payload_size >> 8);
  out[5] = static_cast<std::uint8_t>(payload_size);
  out[6] = static_cast<std::uint8_t>(kind);
}

}  // namespace tarn::boardsim
