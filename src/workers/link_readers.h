// The reader loops of the link kinds, one per kind of waiting; `run_reader_impl`
// (connection_reader.h) picks the loop for its link and runs it inside its span.
//
// - UDP waits on the socket and takes datagrams in batches (connection_reader.cpp).
// - Serial waits on the port's descriptor, then takes what has arrived without waiting
//   (serial_reader.cpp); the port is never polled.
// - D2XX and D3XX block in the vendor library's read, which returns at the device's read
//   time limit; that loop runs on a thread of its own (device_reader.cpp) while the reader
//   task waits for the thread. The thread ends once the keep-alive or the board-data
//   channel is closed (after its current read returns), so the worker's drop, which closes
//   the keep-alive first, waits at most one read time limit for the device to be let go.
//   After two empty reads in a row it rests between reads (100 ms, without the device
//   lock; a send ends the rest at once), so a quiet link costs little CPU and commands do
//   not wait for a read to end.
//
// Every loop forwards each non-empty chunk through the feed, never an empty one, and ends
// when the board-data channel or the keep-alive channel closes or its task is cancelled.
// A serial or device loop whose device has gone reopens it (link_watch.h), resting between
// attempts; a rest ends at once when the keep-alive closes.
//
// Thread safety: one loop per reader; the link is shared with the worker (its own lock
// serialises device calls).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "connection/connection.h"
#include "logging/log.h"
#include "workers/board_feed.h"
#include "workers/link_watch.h"

namespace tarn {

boost::asio::awaitable<void> run_serial_reader(const SerialConnection& serial, BoardFeed& feed,
                                               const KeepAliveReceiver& keep_alive,
                                               LinkWatch& watch, const log::Span& span);
boost::asio::awaitable<void> run_device_reader(const D2xxConnection& device, BoardFeed& feed,
                                               const KeepAliveReceiver& keep_alive,
                                               LinkWatch& watch, const log::Span& span);
boost::asio::awaitable<void> run_device_reader(const D3xxConnection& device, BoardFeed& feed,
                                               const KeepAliveReceiver& keep_alive,
                                               LinkWatch& watch, const log::Span& span);

}  // namespace tarn
