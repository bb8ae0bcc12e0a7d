// The connection reader: moves the board's byte stream from an open link into the
// board-data channel, one byte vector per chunk, in arrival order, never an empty one.
//
// For UDP every datagram is one chunk: its 16-byte header is dropped and the rest
// forwarded. A datagram of 16 bytes or fewer (or an empty one) means a misconfigured board
// or address; it is counted and skipped. Datagrams are received whole and in batches;
// between batches the reader sleeps until the socket is readable (no polling).
//
// Trouble on the link never ends a reader (link_watch.h): receive errors are counted and
// logged once per run of them; a device that has gone (serial, D2XX, D3XX) is reopened with
// the same settings, with growing waits, while the link's health says so.
//
// The board-data channel is bounded (see `BoardFeed`, board_feed.h): a chunk that does not fit is
// dropped and counted, never queued without limit and never dropped silently.
//
// The reader ends when the connection worker cancels its task, when the keep-alive
// channel closes (the worker dropped its sender), or when the board-data channel closes. It
// never reports its end to the worker.
//
// Thread safety: one reader per link, run as one task; it shares the link with the worker.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "connection/connection.h"
#include "workers/board_feed.h"

namespace tarn {

// Bytes of the header that starts every datagram a board sends.
inline constexpr std::size_t kDatagramHeaderBytes = 16;
// Datagrams taken from the socket with one system call.
inline constexpr std::size_t kReaderBatchDatagrams = 32;

boost::asio::awaitable<void> run_reader_impl(Connection connection, BoardFeed from_board_tx,
                                             KeepAliveReceiver keep_alive);

// Batches a link change drains at most from a UDP socket (datagrams keep arriving meanwhile).
inline constexpr std::size_t kDrainBatchesMax = 1024;

// Forwards what a UDP link's socket still queues once its reader has ended, without waiting,
// so that a link change does not lose datagrams the kernel already took for the old link;
// returns how many datagrams it took. Other links: nothing (their data is not queued apart
// from the device).
std::size_t drain_udp_link(const Connection& connection, BoardFeed from_board_tx);

}  // namespace tarn
