// The datagram framing of what the simulated board sends: a 16-byte header, then event data
// or one register-read answer. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarn::boardsim {

inline constexpr std::size_t datagram_header_size = 16;
inline constexpr std::size_t max_datagram_size = 1500;
inline constexpr std::size_t max_payload_size = max_datagram_size - datagram_header_size;

enum class PayloadKind : std::uint8_t { EventData = 0, Answer = 1 };

void write_datagram_header(std::span<std::uint8_t, datagram_header_size> out, std::uint32_t counter,
                           std::uint16_t payload_size, PayloadKind kind);

}  // namespace tarn::boardsim
