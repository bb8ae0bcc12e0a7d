// The operating-system side of a serial port: opening a tty device for a board (exclusive,
// raw, 8 data bits, no parity, 1 stop bit, no flow control, reads that never wait), changing
// its speed and RTS/CTS flow control, and discarding its queues.
//
// Exclusive means two claims: TIOCEXCL, which the kernel enforces against programs without
// administrator rights, and an advisory flock, which also holds against a second open by a
// process with those rights (this server run as root, for one). Both go with the descriptor.
//
// Errors are the system's errno values. Speeds: the standard rates go through the B-constants;
// any other positive rate through the kernel's arbitrary-rate interface (BOTHER); 0 is not a
// rate (it would mean "hang up") and is refused with EINVAL.
//
// Thread safety: plain calls on a descriptor, no state of its own; callers serialise the
// calls on one descriptor.
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

namespace tarn::serial_port {

// The open descriptor (non-blocking, close-on-exec), or errno. Nothing stays open on failure.
tl::expected<int, int> open(const std::string& path, std::uint32_t baud_rate);

// Gives up the TIOCEXCL claim and closes the descriptor.
void close(int fd);

tl::expected<void, int> set_speed(int fd, std::uint32_t baud_rate);
tl::expected<void, int> set_rts_cts(int fd, bool enabled);

enum class Queue { Input, Output };
// Discards what was received and not read (Input), or written and not sent (Output).
tl::expected<void, int> flush(int fd, Queue queue);

}  // namespace tarn::serial_port
