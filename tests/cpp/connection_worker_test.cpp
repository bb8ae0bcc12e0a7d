// The connection worker's commands against loopback boards, and the worker set's write
// operations.
#include <gtest/gtest.h>

#include <filesystem>

#include "connection_test_support.h"
#include "eventually.h"
#include "process_temp_dir.h"
#include "runtime/task.h"
#include "workers/connection_worker.h"
#include "workers/workers.h"

namespace {

using namespace tarn;
using namespace tarn::testing;

// A running connection worker with its board-data channel and counters.
struct WorkerFixture {
  Runtime rt{2};
  std::optional<BytesReceiver> data_rx;
  std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
  std::unique_ptr<ConnectionWorker> worker;
  Task loop;

  explicit WorkerFixture(ConnectionSettings settings = {}) {
    auto [tx, rx] = make_channel<Bytes>();
    data_rx.emplace(std::move(rx));
    worker = std::make_unique<ConnectionWorker>(std::move(tx), settings, stats);
    loop = Task::spawn(rt.executor(), worker->start());
  }
  ~WorkerFixture() {
    if (!loop.is_finished()) run_on(rt, worker->stop());
    loop.join_for(2s);
  }

  Requested<ConnectionStatus> connect(const Endpoint& board, const Endpoint& receiver) {
    return run_on(rt, worker->connect_udp(board, receiver));
  }
  std::optional<Connection> link() {
    auto reply = run_on(rt, worker->connection());
    EXPECT_TRUE(reply) << "the worker must answer";
    return reply ? *reply : std::nullopt;
  }
  Endpoint receiver_of(const Connection& c) {
    return Endpoint(asio::ip::address_v4::loopback(),
                    std::get<UdpConnectionInfo>(*c.info()).receiver_port);
  }
};

// A reply as text: "no answer", "ok" or the error kind's name.
std::string shown(const Requested<ConnectionStatus>& reply) {
  if (!reply) return "no answer";
  if (*reply) return "ok";
  return std::string(name(reply->error().kind));
}

const std::string kOk = "ok";
const std::string kConnectionFailed = "ConnectionFailed";
const std::string kNoConnection = "NoConnection";
const std::string kSendFailed = "SendFailed";

TEST(ConnectionWorker, ConnectSendReadAndDisconnect) {
  auto& log = LogCapture::instance();
  const auto from = log.mark();
  WorkerFixture f;
  BoardSocket board;
  EXPECT_EQ(f.link(), std::nullopt);

  EXPECT_EQ(shown(f.connect(board.endpoint(), Endpoint(asio::ip::address_v4::loopback(), 0))), kOk);
  EXPECT_TRUE(log.wait_for(
      fmt::format("Connected to board: 127.0.0.1:{} via UDP", board.endpoint().port()), from));
  auto link = f.link();
  ASSERT_TRUE(link);
  // Every link starts a new stream: an empty chunk marks it ahead of the first byte.
  ASSERT_EQ(f.data_rx->receive_for(2s), Bytes{});
  const auto info = std::get<UdpConnectionInfo>(*link->info());
  EXPECT_EQ(info.board_port, board.endpoint().port());

  EXPECT_EQ(shown(run_on(f.rt, f.worker->send_command({1, 2, 3}))), kOk);
  EXPECT_TRUE(log.wait_for("Sending command: [1, 2, 3]", from));
  EXPECT_EQ(board.receive(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(shown(run_on(f.rt, f.worker->send_command(Bytes(70000, 0)))), kSendFailed);

  // The reader started with the link forwards what the board sends.
  auto datagram = pattern(40);
  ASSERT_TRUE(board.send_to(f.receiver_of(*link), datagram));
  auto chunk = f.data_rx->receive_for(2s);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, std::vector<std::uint8_t>(datagram.begin() + 16, datagram.end()));

  const Endpoint receiver = f.receiver_of(*link);
  link.reset();
  EXPECT_EQ(shown(run_on(f.rt, f.worker->disconnect())), kOk);
  EXPECT_EQ(shown(run_on(f.rt, f.worker->disconnect())), kOk);
  EXPECT_EQ(f.link(), std::nullopt);
  // The link and its reader are gone: the receiver address can be taken again at once.
  EXPECT_EQ(shown(f.connect(board.endpoint(), receiver)), kOk);
}

// The reader drains a socket whose receive buffer holds two datagrams while the board sends
// bursts: what the kernel dropped is what never reached the reader. The figure belongs to the
// open link; the total survives the link's replacement.
TEST(ConnectionWorker, KernelDropsFollowTheOpenUdpLink) {
  WorkerFixture f(ConnectionSettings{.udp_receive_buffer_bytes = 1});
  BoardSocket board;
  const Endpoint any(asio::ip::address_v4::loopback(), 0);
  EXPECT_EQ(f.stats->kernel_drops->read().current, std::nullopt);
  ASSERT_EQ(shown(f.connect(board.endpoint(), any)), kOk);
  EXPECT_EQ(f.stats->kernel_drops->read().current, 0u);
  const Endpoint receiver = f.receiver_of(*f.link());

  constexpr std::size_t kPayload = 1000;
  std::uint64_t sent = 0;
  for (int burst = 0; burst < 20 && f.stats->kernel_drops->read().total == 0; ++burst) {
    for (int i = 0; i < 2000; ++i, ++sent) {
      ASSERT_TRUE(board.send_to(receiver, pattern(16 + kPayload, static_cast<unsigned>(i))));
    }
  }
  auto forwarded = [&] { return f.stats->board_bytes.load() / kPayload; };
  ASSERT_TRUE(eventually([&] {
    return forwarded() + f.stats->kernel_drops->read().current.value_or(0) == sent;
  })) << forwarded()
      << " forwarded of " << sent;
  const auto dropped = f.stats->kernel_drops->read();
  EXPECT_GT(dropped.total, 0u);
  EXPECT_EQ(dropped.current, dropped.total);

  EXPECT_EQ(shown(run_on(f.rt, f.worker->disconnect())), kOk);
  EXPECT_EQ(f.stats->kernel_drops->read().current, std::nullopt);
  EXPECT_EQ(f.stats->kernel_drops->read().total, dropped.total);
  ASSERT_EQ(shown(f.connect(board.endpoint(), any)), kOk);
  EXPECT_EQ(f.stats->kernel_drops->read().current, 0u);
  EXPECT_EQ(f.stats->kernel_drops->read().total, dropped.total);
}

TEST(ConnectionWorker, SendWithoutALinkRepliesNoConnectionAfterLoggingTheBytes) {
  auto& log = LogCapture::instance();
  const auto from = log.mark();
  WorkerFixture f;
  EXPECT_EQ(shown(run_on(f.rt, f.worker->send_command({9, 255}))), kNoConnection);
  EXPECT_TRUE(log.wait_for("Sending command: [9, 255]", from));
}

TEST(ConnectionWorker, FailedBindKeepsTheCurrentLink) {
  auto& log = LogCapture::instance();
  WorkerFixture f;
  BoardSocket board;
  const auto connected_from = log.mark();
  ASSERT_EQ(shown(f.connect(board.endpoint(), Endpoint(asio::ip::address_v4::loopback(), 0))), kOk);
  // The connect's own lines are written in the background: wait for them, so that they
  // cannot arrive after the marks below.
  ASSERT_TRUE(log.wait_for("via UDP", connected_from));
  auto link = f.link();
  ASSERT_TRUE(link);
  const Endpoint receiver = f.receiver_of(*link);
  link.reset();
  ASSERT_EQ(f.data_rx->receive_for(2s), Bytes{});  // the new stream's mark

  BoardSocket occupant;
  for (const Endpoint& taken : {occupant.endpoint(), receiver}) {
    const auto from = log.mark();
    EXPECT_EQ(shown(f.connect(board.endpoint(), taken)), kConnectionFailed);
    EXPECT_TRUE(log.wait_for("Failed to connect UDP due to: Os { code: 98", from));
    EXPECT_FALSE(log.contains("Dropping existing connection", from));
  }
  // Still the same link, and its reader still runs.
  auto kept = f.link();
  ASSERT_TRUE(kept);
  EXPECT_EQ(f.receiver_of(*kept), receiver);
  ASSERT_TRUE(board.send_to(receiver, pattern(18)));
  const auto chunk = f.data_rx->receive_for(2s);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size(), 2u);  // the 18-byte datagram without its 16-byte header
}

TEST(ConnectionWorker, FailedConnectStepLeavesNoLink) {
  auto& log = LogCapture::instance();
  WorkerFixture f;
  BoardSocket board;
  ASSERT_EQ(shown(f.connect(board.endpoint(), Endpoint(asio::ip::address_v4::loopback(), 0))), kOk);
  const auto from = log.mark();
  // An IPv4 receiver cannot be connected to an IPv6 board.
  EXPECT_EQ(shown(f.connect(Endpoint(asio::ip::address_v6::loopback(), 9),
                            Endpoint(asio::ip::address_v4::loopback(), 0))),
            kConnectionFailed);
  // Lines reach the capture through the logger's background writer: wait for the last one.
  ASSERT_TRUE(log.wait_for("Failed to connect UDP due to:", from));
  const auto dropping = log.find("Dropping existing connection in order to connect UDP", from);
  const auto failed = log.find("Failed to connect UDP due to:", from);
  ASSERT_TRUE(dropping && failed);
  EXPECT_LT(*dropping, *failed);
  EXPECT_EQ(f.link(), std::nullopt);
}

TEST(ConnectionWorker, DeviceConnectsFailWhileNoDeviceLinkExists) {
  WorkerFixture f;
  BoardSocket board;
  ASSERT_EQ(shown(f.connect(board.endpoint(), Endpoint(asio::ip::address_v4::loopback(), 0))), kOk);
  // Serial and D2XX open the new link first: the UDP link survives their failure.
  EXPECT_EQ(shown(run_on(f.rt, f.worker->connect_serial("/dev/does-not-exist", 115200))),
            kConnectionFailed);
  EXPECT_EQ(shown(run_on(f.rt, f.worker->connect_d2xx("NOPE", 115200))), kConnectionFailed);
  EXPECT_TRUE(f.link());
  // D3XX drops the current link before it tries.
  EXPECT_EQ(shown(run_on(f.rt, f.worker->connect_d3xx("NOPE"))), kConnectionFailed);
  EXPECT_EQ(f.link(), std::nullopt);
}

TEST(ConnectionWorker, StopEndsTheLoopAndTheReader) {
  WorkerFixture f;
  BoardSocket board;
  ASSERT_EQ(shown(f.connect(board.endpoint(), Endpoint(asio::ip::address_v4::loopback(), 0))), kOk);
  const Endpoint receiver = f.receiver_of(*f.link());
  EXPECT_TRUE(run_on(f.rt, f.worker->stop()));
  EXPECT_TRUE(f.loop.join_for(2s));
  // The reader let go of the link too, so its address is free.
  bool freed = false;
  for (int i = 0; i < 100 && !freed; ++i) {
    freed = static_cast<bool>(UdpBoundSocket::bind(f.rt.executor(), receiver));
    if (!freed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(freed);
}

TEST(Workers, SendWriteCommandsStopsAtTheFirstFailure) {
  Runtime rt(2);
  auto root = tarn::test_files::process_temp_dir() / "workers";
  std::filesystem::create_directories(root);
  auto workers = Workers::create(root);
  auto running = Task::spawn(rt.executor(), workers->run());
  using Outcome = Requested<tl::expected<void, WorkerError>>;

  // No link: the first command fails with the worker's kind.
  Outcome none = run_on(rt, workers->send_write_commands({{1}}));
  ASSERT_TRUE(none);
  ASSERT_FALSE(*none);
  EXPECT_EQ(debug_string(none->error()), "Connection(NoConnection)");
  // An empty list succeeds without a link.
  Outcome empty = run_on(rt, workers->send_write_commands({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty);

  BoardSocket board;
  ASSERT_EQ(shown(run_on(rt, workers->connection().connect_udp(
                                 board.endpoint(), Endpoint(asio::ip::address_v4::loopback(), 0)))),
            kOk);
  // The second is too large for a datagram: the first arrives, the third is never sent.
  Outcome outcome = run_on(rt, workers->send_write_commands({{1, 1}, Bytes(70000, 2), {3, 3}}));
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(debug_string(outcome->error()), "Connection(SendFailed)");
  EXPECT_EQ(board.receive(), (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(board.receive(), std::nullopt);

  Outcome all = run_on(rt, workers->send_write_commands({{4}, {5}}));
  ASSERT_TRUE(all);
  EXPECT_TRUE(*all);
  EXPECT_EQ(board.receive(), (std::vector<std::uint8_t>{4}));
  EXPECT_EQ(board.receive(), (std::vector<std::uint8_t>{5}));

  EXPECT_TRUE(run_on(rt, workers->stop()));
  EXPECT_TRUE(running.join_for(5s));
  std::filesystem::remove_all(root);
}

}  // namespace
