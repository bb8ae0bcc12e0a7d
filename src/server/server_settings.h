// The settings of one server that are not part of its address and output root: limits that
// keep a misbehaving or hostile client from exhausting memory, descriptors or threads, and
// the retention of the log files. Every field has a default that suits a lab PC; the Python
// `Server` constructor and `python -m tarnserve` let users change them.
//
// Thread safety: a plain value, copied into the service when it starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "logging/retention.h"

namespace tarn {

// How long and how much of the log files are kept. Applies when a start installs the
// process-wide logger (the first successful start of the process).
using LogRetention = log::LogRetention;

struct ServerSettings {
  // Largest request body of the routes that take one (the JSON and misc-data routes).
  // Larger bodies are answered 413 from the request head, before any byte of them is read;
  // routes without a body take none.
  std::uint64_t max_body_bytes = std::uint64_t{64} << 20;
  // Time from the first byte of a request to the end of its head.
  std::chrono::milliseconds header_timeout{20'000};
  // Time from the end of a request's head to the end of its body.
  std::chrono::milliseconds body_timeout{120'000};
  // Time an idle keep-alive connection is kept open between requests.
  std::chrono::milliseconds keep_alive_timeout{60'000};
  // Most HTTP connections open at once; while at the cap, new ones wait in the listen
  // queue instead of being accepted.
  std::size_t max_connections = 1024;
  LogRetention log_retention{};
  // Glob patterns of serial ports that may be opened besides the built-in ones
  // (connection/serial_allow_list.h), e.g. "/dev/pts/*" for the simulator.
  std::vector<std::string> serial_ports{};
  // Host names besides the server's own addresses and `localhost` that requests may name
  // in their Host header and Origin: "NAME" (with the server's port or none) or
  // "NAME:PORT" (request_guard.h).
  std::vector<std::string> allowed_hosts{};
  // Largest metadata text of POST /acq; longer text is refused with 400 before it is parsed.
  std::uint64_t max_metadata_bytes = std::uint64_t{1} << 20;
  // Bytes of request bodies held at once, over all connections: each body reserves its
  // declared length before it is read (a chunked one what has arrived), and one that does
  // not fit waits up to two seconds for room, then gets 503 with Retry-After.
  std::uint64_t max_bodies_in_flight_bytes = std::uint64_t{256} << 20;
};

}  // namespace tarn
