// The connection reader: moves the board's byte stream from an open link into the
// board-data channel, one byte vector per chunk, in arrival order, never an empty one.
//
// For UDP every datagram is one chunk: its 16-byte header is dropped and the rest
// forwarded. A datagram of 16 bytes or fewer (or an empty one) means a misconfigured board
// or address; the reader logs it and ends. Datagrams are received whole and in batches;
// between batches the reader sleeps until the socket is readable (no polling).
//
// The reader ends when the connection worker cancels its task, when the keep-alive
// channel closes (the worker dropped its sender), when the board-data channel closes, or on
// a receive error. It never reports its end to the worker.
//
// Thread safety: one reader per link, run as one task; it shares the link with the worker.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "connection/connection.h"
#include "runtime/channel.h"
#include "workers/bytes.h"

namespace tarn {

// The keep-alive channel carries no message: only its closing matters.
struct KeepAlive {};
using KeepAliveSender = Sender<KeepAlive>;
using KeepAliveReceiver = Receiver<KeepAlive>;

// Bytes of the header that starts every datagram a board sends.
inline constexpr std::size_t kDatagramHeaderBytes = 16;
// Datagrams taken from the socket with one system call.
inline constexpr std::size_t kReaderBatchDatagrams = 32;

boost::asio::awaitable<void> run_reader_impl(Connection connection, BytesSender from_board_tx,
                                             KeepAliveReceiver keep_alive);

}  // namespace tarn
