// The UDP link and its reader on loopback: opening, describing, sending, the receive
// buffer, the kernel's drops, and what the reader forwards or refuses for datagrams of every
// size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <boost/asio/error.hpp>
#include <boost/json/serialize.hpp>

#include "connection/connection.h"
#include "connection_test_support.h"
#include "eventually.h"
#include "runtime/task.h"
#include "server/endpoints/connection_replies.h"
#include "workers/connection_reader.h"

using tarn::testing::eventually;

namespace {

using namespace tarn;
using namespace tarn::testing;

// Exercises the UDP link and its reader over real loopback sockets. A link is made in two steps,
// bind to the receiver address and then connect to the board, and either step can fail. In the
// reader tests a plain socket plays the board, the reader runs as a task on the fixture's runtime,
// and payloads come out of a channel the test drains. The log is shared by the whole process, so a
// test takes a mark first and searches only the lines after it.
Connection open_link(Runtime& rt, const Endpoint& receiver, const Endpoint& board) {
  auto bound = UdpBoundSocket::bind(rt.executor(), receiver);
  EXPECT_TRUE(bound) << bound.error().message();
  auto connected = std::move(*bound).connect(board);
  EXPECT_TRUE(connected) << connected.error().message();
  return Connection(Connection::Link(std::move(*connected)));
}

// Port 0 lets the system pick a free port, so links never compete for a fixed one. The port really
// in use has to be read back from the link's info.
Endpoint any_loopback() { return Endpoint(asio::ip::address_v4::loopback(), 0); }

TEST(UdpLink, DescribesItsAddressesAndSendsWholeDatagramsToTheBoard) {
  Runtime rt(2);
  BoardSocket board;
  auto link = open_link(rt, any_loopback(), board.endpoint());
  EXPECT_EQ(link.kind_name(), "udp");

  auto info = link.info();
  ASSERT_TRUE(info);
  const auto& udp = std::get<UdpConnectionInfo>(*info);
  EXPECT_EQ(udp.board_ip, "127.0.0.1");
  EXPECT_EQ(udp.board_port, board.endpoint().port());
  EXPECT_EQ(udp.receiver_ip, "127.0.0.1");
  EXPECT_NE(udp.receiver_port, 0) << "port 0 must be reported as the port the system chose";
  EXPECT_EQ(boost::json::serialize(tarn::write_reply(*info)),
            fmt::format(R"({{"board_ip":"127.0.0.1","board_port":{},"receiver_ip":"127.0.0.1",)"
                        R"("receiver_port":{}}})",
                        udp.board_port, udp.receiver_port));

  for (std::size_t length :
       {std::size_t{0}, std::size_t{1}, std::size_t{1500}, std::size_t{65507}}) {
    const auto bytes = pattern(length, 7);
    auto sent = run_on(rt, link.send(bytes));
    ASSERT_TRUE(sent) << length;
    EXPECT_EQ(*sent, length);
    auto got = board.receive();
    ASSERT_TRUE(got) << length;
    EXPECT_EQ(*got, bytes);
  }
  // Too large for one datagram: fails, and the link stays usable.
  EXPECT_FALSE(run_on(rt, link.send(pattern(70000))));
  EXPECT_TRUE(run_on(rt, link.send(pattern(3))));
  EXPECT_EQ(board.receive(), pattern(3));
}

TEST(UdpLink, OpeningFailuresReturnTheSystemError) {
  Runtime rt(2);
  BoardSocket board;
  BoardSocket occupant;

  auto in_use = UdpBoundSocket::bind(rt.executor(), occupant.endpoint());
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().value(), EADDRINUSE);

  // 192.0.2.0/24 is reserved for documentation and never assigned to this machine.
  auto foreign =
      UdpBoundSocket::bind(rt.executor(), Endpoint(asio::ip::make_address_v4("192.0.2.1"), 0));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().value(), EADDRNOTAVAIL);

  auto bound = UdpBoundSocket::bind(rt.executor(), any_loopback());
  ASSERT_TRUE(bound);
  auto other_family = std::move(*bound).connect(Endpoint(asio::ip::address_v6::loopback(), 9));
  EXPECT_FALSE(other_family);

  // Nothing is sent while connecting, so no board needs to answer.
  auto silent = UdpBoundSocket::bind(rt.executor(), any_loopback());
  ASSERT_TRUE(silent);
  EXPECT_TRUE(std::move(*silent).connect(free_loopback_endpoint()));
}

TEST(UdpLink, AsksForALargeReceiveBuffer) {
  Runtime rt(2);
  auto bound = UdpBoundSocket::bind(rt.executor(), any_loopback());
  ASSERT_TRUE(bound);
  auto link = std::move(*bound).connect(free_loopback_endpoint());
  ASSERT_TRUE(link);
  // Without privileges the request is capped at net.core.rmem_max; the system reports
  // twice the size it grants.
  long rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  ASSERT_GT(rmem_max, 0);
  // Example: with rmem_max at 212992 and a larger default, the link must report at least 425984.
  // The check is a lower bound because a privileged process may be granted more.
  const long expected = 2 * std::min<long>(kDefaultUdpReceiveBufferBytes, rmem_max);
  EXPECT_GE(link->receive_buffer_bytes(), expected);
}

TEST(UdpLink, ClosesWhenTheLastCopyIsGone) {
  Runtime rt(2);
  BoardSocket board;
  // A known port is needed here, because the later binds must try exactly the address the link
  // holds.
  const Endpoint receiver = free_loopback_endpoint();
  {
    auto link = open_link(rt, receiver, board.endpoint());
    auto copy = link;
    { auto gone = std::move(link); }
    // The moved-to link died with the inner block, so `copy` alone keeps the socket open and the
    // address taken.
    EXPECT_FALSE(UdpBoundSocket::bind(rt.executor(), receiver)) << "a copy still holds it";
  }
  EXPECT_TRUE(UdpBoundSocket::bind(rt.executor(), receiver));
}

// A reader on a fresh link with its board, channels and task; with a bound, its board-data
// channel refuses what does not fit.
struct ReaderFixture {
  // Declared first and so destroyed last: the link and the task both use its executor. The order
  // below matters as well, since `link` needs `board`, and `receiver` needs `link`.
  Runtime rt{2};
  BoardSocket board;
  std::optional<Connection> link = open_link(rt, any_loopback(), board.endpoint());
  // The link was bound to port 0, so this is the address with the system's choice filled in, where
  // the board must send.
  Endpoint receiver = Endpoint(asio::ip::address_v4::loopback(),
                               std::get<UdpConnectionInfo>(*link->info()).receiver_port);
  std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
  std::optional<BytesReceiver> data_rx;
  // Held so that the keep-alive channel stays open; resetting it is how a test asks the reader to
  // disconnect.
  std::optional<KeepAliveSender> keep_alive;
  Task task;

  explicit ReaderFixture(std::optional<std::size_t> bound = std::nullopt) {
    auto [tx, rx] = bound ? make_bounded_channel<Bytes>(*bound) : make_channel<Bytes>();
    auto [alive_tx, alive_rx] = make_channel<KeepAlive>();
    data_rx.emplace(std::move(rx));
    keep_alive.emplace(std::move(alive_tx));
    task = Task::spawn(rt.executor(), run_reader_impl(*link, BoardFeed(std::move(tx), stats),
                                                      std::move(alive_rx)));
  }
  ~ReaderFixture() {
    task.abort();
    task.join_for(2s);
  }

  // A failed ASSERT returns from this helper only; the calling test is marked failed but runs on.
  void send(const std::vector<std::uint8_t>& datagram) {
    ASSERT_TRUE(board.send_to(receiver, datagram)) << datagram.size();
  }
};

TEST(UdpReader, ForwardsEachDatagramWithoutItsHeaderWhateverItsSize) {
  ReaderFixture f;
  // 17 is the shortest datagram that carries data: 16 bytes of header and one of payload.
  const std::size_t lengths[] = {17, 18, 1499, 1500, 1501, 9000, 65507};
  unsigned seed = 0;
  for (auto length : lengths) {
    // A new seed each time changes the contents, so a chunk left over from an earlier round cannot
    // pass for this one.
    const auto datagram = pattern(length, ++seed);
    f.send(datagram);
    auto chunk = f.data_rx->receive_for(2s);
    ASSERT_TRUE(chunk) << length;
    EXPECT_EQ(*chunk, std::vector<std::uint8_t>(datagram.begin() + 16, datagram.end())) << length;
  }
  EXPECT_FALSE(f.task.is_finished());
}

// A full board-data queue keeps the oldest chunks. Each chunk it refuses is counted under its
// cause (no data format yet, or a packager falling behind), and each run of refusals is
// logged once when it starts and once when it ends, not per chunk.
TEST(UdpReader, ChunksAFullQueueRefusesAreCountedUnderTheirCauseAndLoggedOnce) {
  struct Case {
    bool data_format_set;
    const char* start;
    const char* end;
  };
  const Case cases[] = {
      {false, "board data arriving but no data format set; ",
       "Data format set; 1500 bytes of board data that arrived before it were dropped"},
      {true, "Board data queue full: the packager falls behind the board",
       "Board data queue has room again; 5 chunks (1500 bytes) of board data were dropped"},
  };
  auto& log = LogCapture::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_format_set ? "format set" : "no format");
    const auto from = log.mark();
    ReaderFixture f(900);
    f.stats->data_format_set = c.data_format_set;
    for (unsigned i = 0; i < 8; ++i) f.send(pattern(16 + 300, i));
    auto& dropped =
        c.data_format_set ? f.stats->board_bytes_dropped : f.stats->unformatted_bytes_dropped;
    ASSERT_TRUE(
        eventually([&] { return f.stats->board_bytes.load() + dropped.load() == 8 * 300; }));
    EXPECT_EQ(f.stats->board_bytes.load(), 900u);
    EXPECT_EQ(dropped.load(), 1500u);
    EXPECT_EQ(f.stats->board_chunks_dropped.load(), c.data_format_set ? 5u : 0u);
    EXPECT_EQ(f.data_rx->queued_cost(), 900u);
    EXPECT_TRUE(log.wait_for(c.start, from));
    EXPECT_EQ(log.count(c.start, from), 1u);
    EXPECT_FALSE(log.contains(c.end, from));
    for (unsigned i = 0; i < 3; ++i) {
      const auto sent = pattern(16 + 300, i);
      EXPECT_EQ(f.data_rx->try_receive(), Bytes(sent.begin() + 16, sent.end()));
    }
    // Room again after a quiet spell, and for the first case a data format: the next chunk
    // ends the episode.
    f.stats->data_format_set = true;
    std::this_thread::sleep_for(DropEpisode::kQuiet);
    f.send(pattern(16 + 10, 99));
    EXPECT_TRUE(f.data_rx->receive_for(2s));
    EXPECT_TRUE(log.wait_for(c.end, from));
    EXPECT_EQ(log.count(c.start, from), 1u);
  }
}

TEST(UdpReader, SweepOfDatagramLengths) {
  ReaderFixture f;
  std::vector<std::size_t> lengths;
  for (std::size_t n = 17; n <= 2100; ++n) lengths.push_back(n);
  // Steps of 509 from 2101 stop at 65217, so the maximum is added separately below.
  for (std::size_t n = 2101; n <= 65507; n += 509) lengths.push_back(n);
  lengths.push_back(65507);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const auto datagram = pattern(lengths[i], static_cast<unsigned>(i));
    f.send(datagram);
    // Collected one by one so that the socket's buffer never has to hold them all.
    auto chunk = f.data_rx->receive_for(2s);
    ASSERT_TRUE(chunk) << lengths[i];
    ASSERT_EQ(chunk->size(), lengths[i] - 16);
    ASSERT_TRUE(std::equal(chunk->begin(), chunk->end(), datagram.begin() + 16)) << lengths[i];
  }
}

TEST(UdpReader, KeepsOrderAcrossBatches) {
  ReaderFixture f;
  // More datagrams than one batch holds, sent back to back so they queue up.
  constexpr unsigned kCount = 5 * kReaderBatchDatagrams + 3;
  for (unsigned i = 0; i < kCount; ++i) {
    // Payload sizes run from 1 to 700 and then repeat, while the marker written below repeats
    // after 256. Index 256 has marker 0 like index 0, but 257 bytes instead of 1, so a swap of the
    // two would show.
    auto datagram = pattern(16 + 1 + i % 700, i);
    datagram[16] = static_cast<std::uint8_t>(i);
    f.send(datagram);
  }
  for (unsigned i = 0; i < kCount; ++i) {
    auto chunk = f.data_rx->receive_for(2s);
    ASSERT_TRUE(chunk) << i;
    ASSERT_EQ(chunk->size(), 1 + i % 700) << i;
    EXPECT_EQ((*chunk)[0], static_cast<std::uint8_t>(i));
  }
}

TEST(UdpReader, SkipsAndCountsDatagramsTooShortToCarryData) {
  struct Case {
    std::size_t length;
    const char* message;
  };
  const Case cases[] = {
      {0, "Error receiving data from the socket; aborting..."},
      {1, "Return package is malformed, check IP address and/or firmware."},
      {15, "Return package is malformed, check IP address and/or firmware."},
      {16, "Return package is malformed, check IP address and/or firmware."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto& log = LogCapture::instance();
    const auto from = log.mark();
    ReaderFixture f;
    // Good datagrams around two bad ones: all good ones arrive, the bad ones are counted and
    // logged once for the run of them.
    f.send(pattern(20));
    f.send(pattern(c.length));
    f.send(pattern(c.length));
    f.send(pattern(30));
    auto first = f.data_rx->receive_for(2s);
    auto second = f.data_rx->receive_for(2s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 4u);
    EXPECT_EQ(second->size(), 14u);
    EXPECT_EQ(f.stats->datagrams_malformed.load(), 2u);
    EXPECT_TRUE(log.wait_for("malformed datagrams were dropped", from));
    EXPECT_EQ(log.count(c.message, from), 1u);
    EXPECT_FALSE(f.task.join_for(50ms)) << "the reader must go on";
    EXPECT_TRUE(f.link->health()->is_up());
  }
}

TEST(UdpReader, GoesOnWhenTheBoardHostRefusesAndTakesTheBoardsDataOnceItIsUp) {
  auto& log = LogCapture::instance();
  const auto from = log.mark();
  Runtime rt(2);
  // Nobody listens at the board address yet: the system reports refusals to the socket.
  const Endpoint board_address = free_loopback_endpoint();
  auto link = open_link(rt, any_loopback(), board_address);
  const Endpoint receiver(asio::ip::address_v4::loopback(),
                          std::get<UdpConnectionInfo>(*link.info()).receiver_port);
  auto stats = std::make_shared<PipelineStats>();
  auto [tx, rx] = make_channel<Bytes>();
  auto [alive_tx, alive_rx] = make_channel<KeepAlive>();
  auto task = Task::spawn(
      rt.executor(), run_reader_impl(link, BoardFeed(std::move(tx), stats), std::move(alive_rx)));
  const char* refused = "Error receiving data from the socket; aborting. Error: Connection refused";
  ASSERT_TRUE(run_on(rt, link.send(pattern(4))));
  ASSERT_TRUE(log.wait_for(refused, from));
  ASSERT_TRUE(eventually([&] { return !link.health()->is_up(); }));
  const auto status = link.health()->status();
  EXPECT_EQ(status.state, LinkState::Lost);
  EXPECT_EQ(status.reason, "Connection refused");
  EXPECT_EQ(stats->link_losses.load(), 1u);
  // Commands still go out (a refusal pending from the last one is not this one's failure).
  ASSERT_TRUE(run_on(rt, link.send(pattern(4))));
  ASSERT_TRUE(eventually([&] { return stats->link_errors.load() >= 2; }));
  EXPECT_EQ(log.count(refused, from), 1u) << "one line for the run of refusals";
  EXPECT_FALSE(task.join_for(50ms)) << "the reader must go on";

  // The board comes up and streams: its data arrives and the link is up again.
  BoardSocket board(board_address.port());
  ASSERT_TRUE(board.send_to(receiver, pattern(16 + 5, 1)));
  auto chunk = rx.receive_for(2s);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size(), 5u);
  EXPECT_TRUE(link.health()->is_up());
  EXPECT_TRUE(log.wait_for("Board data arriving again after", from));
  EXPECT_EQ(stats->link_losses.load(), 1u);
  task.abort();
  EXPECT_TRUE(task.join_for(2s));
}

TEST(UdpReader, EndsWhenKeepAliveOrOutputCloses) {
  auto& log = LogCapture::instance();
  {
    const auto from = log.mark();
    ReaderFixture f;
    f.keep_alive.reset();
    f.send(pattern(17));
    EXPECT_TRUE(f.task.join_for(2s));
    EXPECT_TRUE(log.wait_for("Received disconnect request; aborting...", from));
  }
  {
    const auto from = log.mark();
    ReaderFixture f;
    f.data_rx.reset();
    // A closed output shows when there is something to forward, so the datagram carries one byte
    // of payload.
    f.send(pattern(17));
    EXPECT_TRUE(f.task.join_for(2s));
    EXPECT_TRUE(log.wait_for("Output channel dropped; aborting...", from));
  }
}

TEST(UdpReader, CancellationEndsAnIdleReaderAndReleasesTheSocket) {
  auto& log = LogCapture::instance();
  const auto from = log.mark();
  ReaderFixture f;
  // Wait for the start line so that the abort hits a running reader, not a task that has yet to
  // begin.
  EXPECT_TRUE(log.wait_for("Running connection reader", from));
  f.task.abort();
  EXPECT_TRUE(f.task.join_for(1s));
  // With the fixture's own copy gone, only one kept by the reader could still hold the address.
  f.link.reset();
  EXPECT_TRUE(UdpBoundSocket::bind(f.rt.executor(), f.receiver)) << "the reader kept its copy";
}

TEST(UdpReader, IgnoresDatagramsFromOtherSources) {
  ReaderFixture f;
  BoardSocket stranger;
  ASSERT_TRUE(stranger.send_to(f.receiver, pattern(40)));
  f.send(pattern(20, 3));
  auto chunk = f.data_rx->receive_for(2s);
  ASSERT_TRUE(chunk);
  // The stranger's datagram was sent first and would have given 24 bytes; 4 bytes identify the
  // board's.
  EXPECT_EQ(chunk->size(), 4u);
  EXPECT_EQ((*chunk)[0], pattern(20, 3)[16]);
  EXPECT_FALSE(f.data_rx->receive_for(100ms));
}

// A UDP link of its own on loopback, watched by `drops`, with a receive buffer far smaller
// than the floods below.
struct WatchedLink {
  std::optional<UdpConnection> link;
  Endpoint receiver;

  WatchedLink(Runtime& rt, const BoardSocket& board, std::shared_ptr<KernelDrops> drops) {
    auto bound = UdpBoundSocket::bind(rt.executor(), any_loopback(), 64 * 1024);
    EXPECT_TRUE(bound);
    auto connected = std::move(*bound).connect(board.endpoint(), std::move(drops));
    EXPECT_TRUE(connected);
    link.emplace(std::move(*connected));
    receiver = Endpoint(asio::ip::address_v4::loopback(), link->info()->receiver_port);
  }

  // Sends `count` datagrams nobody reads meanwhile, then receives what the socket kept.
  std::uint64_t flood_then_drain(const BoardSocket& board, unsigned count) {
    for (unsigned i = 0; i < count; ++i) EXPECT_TRUE(board.send_to(receiver, pattern(1016, i)));
    DatagramBatch batch(64);
    std::uint64_t received = 0;
    for (;;) {
      auto got = link->receive_batch(batch);
      EXPECT_TRUE(got);
      if (!got || *got == 0) return received;
      received += *got;
    }
  }
};

// What the kernel dropped is read from the socket itself: exactly the datagrams that did not
// fit while nobody read, kept in the total once the link's last copy is gone, and counted
// from zero for the next link.
TEST(UdpLink, KernelDropsAreWhatTheFullReceiveQueueCouldNotHold) {
  Runtime rt(2);
  BoardSocket board;
  auto drops = std::make_shared<KernelDrops>();
  EXPECT_EQ(drops->read().current, std::nullopt);
  EXPECT_EQ(drops->read().total, 0u);

  constexpr unsigned kSent = 2000;
  WatchedLink first(rt, board, drops);
  EXPECT_EQ(drops->read().current, 0u);
  const auto received = first.flood_then_drain(board, kSent);
  ASSERT_GT(received, 0u);
  const auto full = drops->read();
  ASSERT_TRUE(full.current);
  EXPECT_GT(*full.current, 0u);
  EXPECT_EQ(*full.current, kSent - received);
  EXPECT_EQ(full.total, *full.current);
  EXPECT_EQ(drops->read().current, full.current) << "reading must not change the figure";

  // A copy keeps the socket open, and with it the watch.
  auto copy = *first.link;
  first.link.reset();
  EXPECT_EQ(drops->read().current, full.current);
  { auto last = std::move(copy); }
  EXPECT_EQ(drops->read().current, std::nullopt);
  EXPECT_EQ(drops->read().total, full.total);

  WatchedLink second(rt, board, drops);
  EXPECT_EQ(drops->read().current, 0u);
  const auto received_again = second.flood_then_drain(board, kSent);
  const auto after = drops->read();
  ASSERT_TRUE(after.current);
  EXPECT_EQ(*after.current, kSent - received_again);
  EXPECT_EQ(after.total, full.total + *after.current);
}

// A link made without a watch is not counted anywhere.
TEST(UdpLink, AnUnwatchedLinkLeavesTheFiguresAlone) {
  Runtime rt(2);
  BoardSocket board;
  auto drops = std::make_shared<KernelDrops>();
  WatchedLink watched(rt, board, drops);
  auto bound = UdpBoundSocket::bind(rt.executor(), any_loopback(), 64 * 1024);
  ASSERT_TRUE(bound);
  auto unwatched = std::move(*bound).connect(board.endpoint());
  ASSERT_TRUE(unwatched);
  const Endpoint receiver(asio::ip::address_v4::loopback(), unwatched->info()->receiver_port);
  for (unsigned i = 0; i < 2000; ++i) ASSERT_TRUE(board.send_to(receiver, pattern(1016, i)));
  EXPECT_EQ(drops->read().current, 0u);
  EXPECT_EQ(drops->read().total, 0u);
}

}  // namespace

namespace tarn {
namespace {

// What the kernel queued for a link whose reader has ended is forwarded, in order, headers
// stripped and datagrams too short to carry data skipped, ahead of whatever comes next.
TEST(UdpLink, DrainingForwardsWhatTheOldSocketStillQueues) {
  Runtime rt(2);
  BoardSocket board;
  auto link = open_link(rt, any_loopback(), board.endpoint());
  const auto info = std::get<UdpConnectionInfo>(*link.info());
  const Endpoint receiver(asio::ip::address_v4::loopback(), info.receiver_port);
  std::vector<Bytes> sent;
  for (std::uint8_t i = 0; i < 100; ++i) {
    Bytes datagram(16 + 40, i);
    ASSERT_TRUE(board.send_to(receiver, datagram));
    sent.emplace_back(datagram.begin() + 16, datagram.end());
    if (i == 50) {
      ASSERT_TRUE(board.send_to(receiver, Bytes(16, 0xEE)));  // header only
    }
  }
  auto [tx, rx] = make_channel<Bytes>();
  std::vector<Bytes> got;
  const bool all = eventually([&] {
    drain_udp_link(link, BoardFeed(tx));
    rx.try_receive_all(got);
    return got.size() >= sent.size();
  });
  EXPECT_TRUE(all) << got.size();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(drain_udp_link(link, BoardFeed(tx)), 0u);  // nothing left, and no wait
}

}  // namespace
}  // namespace tarn
