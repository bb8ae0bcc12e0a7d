// The serial link against a pseudo-terminal pair opened by each test: the port is the slave
// end, the test plays the board on the master end. Opening, exclusivity, settings and their
// failures on a hung-up port, whole sends against a slow or absent reader, and the reader
// loop through the connection worker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/json/serialize.hpp>

#include "connection/connection.h"
#include "connection_test_support.h"
#include "eventually.h"
#include "runtime/task.h"
#include "server/endpoints/connection_replies.h"
#include "workers/connection_worker.h"

namespace {

using namespace tarn;
using namespace tarn::testing;

// The speed field of a termios whose rate was set through the arbitrary-rate interface.
constexpr speed_t kArbitrarySpeed = 0010000;

// A pseudo-terminal pair; `path` is the port under test, the master end is the board's.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    path_ = ::ptsname(master_);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() { hang_up(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }

  // Closing the master hangs the port up: every later call on it fails.
  void hang_up() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  void write_all(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd pfd{master_, POLLOUT, 0};
        ASSERT_GE(::poll(&pfd, 1, 1000), 1) << "the port does not take the board's bytes";
      }
    }
  }

  // Reads until `count` bytes have come or nothing has come for `quiet`; each read takes at
  // most `piece` bytes and is followed by `pause`, to play a slow reader.
  std::vector<std::uint8_t> read(std::size_t count, std::size_t piece = 65536,
                                 std::chrono::microseconds pause = 0us,
                                 std::chrono::milliseconds quiet = 2000ms) const {
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buffer(piece);
    while (got.size() < count) {
      pollfd pfd{master_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(quiet.count())) != 1) break;
      const ssize_t n = ::read(master_, buffer.data(), std::min(piece, count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return got;
  }

 private:
  int master_ = -1;
  std::string path_;
};

SerialConnection open_port(Runtime& rt, const Pty& pty, std::uint32_t baud = 115200) {
  auto opened = SerialConnection::open(rt.executor(), pty.path(), baud);
  EXPECT_TRUE(opened) << pty.path();
  return std::move(*opened);
}

// The line settings as a second descriptor of the port sees them. A process without
// administrator rights cannot open a port held with TIOCEXCL; then that refusal is the check.
std::optional<termios> settings_of(const Pty& pty) {
  const int probe = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0) {
    EXPECT_EQ(errno, EBUSY) << "only the exclusive claim may refuse the probe";
    return std::nullopt;
  }
  int exclusive = 0;
  EXPECT_EQ(::ioctl(probe, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1) << "the port must be claimed with TIOCEXCL";
  termios tio{};
  EXPECT_EQ(::tcgetattr(probe, &tio), 0);
  ::close(probe);
  return tio;
}

TEST(SerialLink, OpensRawEightNOneAndDescribesTheRequestedRate) {
  Runtime rt(2);
  Pty pty;
  const Connection link(Connection::Link(open_port(rt, pty, 9600)));
  EXPECT_EQ(link.kind_name(), "serial");
  EXPECT_EQ(link.buffer_size(), 16384u);
  auto info = link.info();
  ASSERT_TRUE(info);
  EXPECT_EQ(boost::json::serialize(tarn::write_reply(*info)),
            fmt::format(R"({{"port":"{}","baud_rate":9600,"rts_cts":false}})", pty.path()));

  if (auto tio = settings_of(pty)) {
    EXPECT_EQ(tio->c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "not raw";
    EXPECT_EQ(tio->c_oflag & OPOST, 0u);
    EXPECT_EQ(tio->c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ(tio->c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio->c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio->c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio->c_cc[VMIN], 0);
    EXPECT_EQ(tio->c_cc[VTIME], 0);
    EXPECT_EQ(::cfgetospeed(&*tio), static_cast<speed_t>(B9600));
  }

  // Raw: a carriage return and a ^C reach the board untranslated.
  const std::vector<std::uint8_t> command{0xAD, '\r', 0x03, '\n', 0x00};
  EXPECT_EQ(run_on(rt, link.send(command)), command.size());
  EXPECT_EQ(pty.read(command.size()), command);
}

TEST(SerialLink, OpeningFailsForWhatIsNoUsablePort) {
  Runtime rt(2);
  Pty pty;
  const struct {
    std::string port;
    std::uint32_t baud;
  } cases[] = {
      {"/dev/tarn-no-such-port", 115200},
      {"/dev/null", 115200},  // not a terminal
      {pty.path(), 0},        // not a rate
  };
  for (const auto& c : cases) {
    auto& log = LogCapture::instance();
    const auto from = log.mark();
    auto opened = SerialConnection::open(rt.executor(), c.port, c.baud);
    ASSERT_FALSE(opened) << c.port << " " << c.baud;
    EXPECT_EQ(opened.error(), ConnectionError::ConnectionFailed);
    EXPECT_TRUE(log.wait_for("failed to connect", from)) << c.port;
  }
  // None of the failures left a claim on the port.
  EXPECT_TRUE(SerialConnection::open(rt.executor(), pty.path(), 115200));
}

TEST(SerialLink, SecondOpenOfAHeldPortFailsAndTheFirstStaysUsable) {
  Runtime rt(2);
  Pty pty;
  {
    const auto first = open_port(rt, pty);
    auto second = SerialConnection::open(rt.executor(), pty.path(), 115200);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ConnectionError::ConnectionFailed);

    const std::vector<std::uint8_t> command{0xAE, 0x00, 0x00, 0x01};
    EXPECT_EQ(run_on(rt, first.send(command)), command.size());
    EXPECT_EQ(pty.read(4), command);
  }
  // The claim goes with the last copy.
  EXPECT_TRUE(SerialConnection::open(rt.executor(), pty.path(), 115200));
}

TEST(SerialLink, BaudRatesStandardAndArbitraryAreAppliedAndSharedByCopies) {
  Runtime rt(2);
  Pty pty;
  const auto link = open_port(rt, pty);
  const SerialConnection copy = link;
  const struct {
    std::uint32_t baud;
    speed_t speed;
  } rates[] = {
      {9600, B9600}, {1000000, B1000000}, {250000, kArbitrarySpeed}, {12345, kArbitrarySpeed}};
  for (const auto& r : rates) {
    ASSERT_TRUE(link.set_baud_rate(r.baud)) << r.baud;
    EXPECT_EQ(copy.info().baud_rate, r.baud);
    if (auto tio = settings_of(pty)) {
      EXPECT_EQ(::cfgetospeed(&*tio), r.speed) << r.baud;
    }
  }
  // A rate the port refuses leaves the last one applied.
  EXPECT_EQ(link.set_baud_rate(0).error(), ConnectionError::ConfigurationFailed);
  EXPECT_EQ(copy.info().baud_rate, 12345u);

  ASSERT_TRUE(copy.set_flow_control_rts_cts(true));
  EXPECT_TRUE(link.rts_cts());
  if (auto tio = settings_of(pty)) {
    EXPECT_NE(tio->c_cflag & CRTSCTS, 0u);
  }
  ASSERT_TRUE(link.set_flow_control_rts_cts(false));
  EXPECT_FALSE(copy.info().rts_cts);
}

TEST(SerialLink, ClearingDropsWhatWaitsAndAHungUpPortFailsEveryCallKeepingTheCells) {
  Runtime rt(2);
  Pty pty;
  const auto link = open_port(rt, pty, 57600);
  ASSERT_TRUE(link.set_flow_control_rts_cts(true));

  pty.write_all(pattern(100));
  ASSERT_EQ(run_on(rt, link.wait_readable()), boost::system::error_code());
  // The pseudo-terminal hands written bytes over in the background; let all 100 land.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(link.clear_buffers());
  std::vector<std::uint8_t> buffer(16384);
  auto after_clear = link.read_some(buffer);
  ASSERT_FALSE(after_clear) << "read " << *after_clear
                            << " bytes that the clear should have dropped";
  EXPECT_EQ(after_clear.error(), boost::asio::error::would_block);

  auto& log = LogCapture::instance();
  const auto from = log.mark();
  pty.hang_up();
  EXPECT_EQ(link.set_baud_rate(9600).error(), ConnectionError::ConfigurationFailed);
  EXPECT_EQ(link.set_flow_control_rts_cts(false).error(), ConnectionError::ConfigurationFailed);
  EXPECT_EQ(link.clear_input_buffer().error(), ConnectionError::Other);
  EXPECT_EQ(link.clear_output_buffer().error(), ConnectionError::Other);
  EXPECT_EQ(link.clear_buffers().error(), ConnectionError::Other);
  EXPECT_TRUE(link.set_timeout(10ms));
  EXPECT_EQ(run_on(rt, link.send(pattern(4))).error(), ConnectionError::Timeout);
  EXPECT_EQ(link.info().baud_rate, 57600u);
  EXPECT_TRUE(link.info().rts_cts);
  EXPECT_TRUE(log.wait_for("failed to configure connection", from));
  EXPECT_TRUE(log.wait_for("some other error", from));
}

TEST(SerialLink, SendWritesABufferLargerThanThePortQueueWholeToASlowReader) {
  Runtime rt(2);
  Pty pty;
  const auto link = open_port(rt, pty);
  const auto bytes = pattern(1 << 20, 3);
  auto sent = asio::co_spawn(rt.executor(), link.send(bytes), asio::use_future);
  const auto got = pty.read(bytes.size(), 4096, 200us);
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sent.get(), bytes.size());
  ASSERT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes) << "the bytes arrived changed or out of order";
}

TEST(SerialLink, ConcurrentSendsThatMustWaitDoNotInterleave) {
  Runtime rt(4);
  Pty pty;
  const auto link = open_port(rt, pty);
  const auto a = pattern(300000, 1);
  const auto b = std::vector<std::uint8_t>(300000, 0xEE);
  auto sent_a = asio::co_spawn(rt.executor(), link.send(a), asio::use_future);
  auto sent_b = asio::co_spawn(rt.executor(), link.send(b), asio::use_future);
  const auto got = pty.read(a.size() + b.size(), 8192, 100us);
  ASSERT_EQ(sent_a.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(sent_b.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sent_a.get(), a.size());
  EXPECT_EQ(sent_b.get(), b.size());
  ASSERT_EQ(got.size(), a.size() + b.size());
  std::vector<std::uint8_t> a_then_b(a), b_then_a(b);
  a_then_b.insert(a_then_b.end(), b.begin(), b.end());
  b_then_a.insert(b_then_a.end(), a.begin(), a.end());
  EXPECT_TRUE(got == a_then_b || got == b_then_a) << "the two commands were mixed on the line";
}

TEST(SerialLink, SendToAPortNobodyReadsFailsAfterTheWriteLimit) {
  Runtime rt(2);
  Pty pty;
  const auto link = open_port(rt, pty);
  ASSERT_TRUE(link.set_timeout(50ms));
  const auto started = std::chrono::steady_clock::now();
  auto sent = run_on(rt, link.send(pattern(1 << 20)));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), ConnectionError::Timeout);
  EXPECT_GE(took, 45ms) << "gave up before the limit";
  EXPECT_LT(took, 5s);

  // Limit 0: one attempt, no wait, on the queue that is still full.
  ASSERT_TRUE(link.set_timeout(0ms));
  EXPECT_EQ(run_on(rt, link.send(pattern(4096))).error(), ConnectionError::Timeout);
  // Once drained, the port takes commands again.
  pty.read(1 << 20, 65536, 0us, 200ms);
  ASSERT_TRUE(link.set_timeout(1000ms));
  EXPECT_EQ(run_on(rt, link.send(pattern(4, 9))), 4u);
  EXPECT_EQ(pty.read(4), pattern(4, 9));
}

// The connection worker opens the port, its reader forwards what the board sends in order,
// commands reach the board, and the port is let go on disconnect.
TEST(SerialLink, WorkerReaderForwardsTheStreamInOrderAndKeepsTheLinkOnAFailedOpen) {
  Runtime rt(2);
  Pty pty;
  auto [tx, rx] = make_channel<Bytes>();
  ConnectionWorker worker(std::move(tx));
  Task loop = Task::spawn(rt.executor(), worker.start());

  auto connected = run_on(rt, worker.connect_serial(pty.path(), 115200));
  ASSERT_TRUE(connected && *connected);
  // Every link starts a new stream: an empty chunk marks it ahead of the first byte.
  ASSERT_EQ(rx.receive_for(2s), Bytes{});
  const auto stream = pattern(200000, 5);
  for (std::size_t at = 0; at < stream.size(); at += 1000) {
    pty.write_all(std::vector<std::uint8_t>(stream.begin() + at, stream.begin() + at + 1000));
  }
  Bytes forwarded;
  while (forwarded.size() < stream.size()) {
    auto chunk = rx.receive_for(2s);
    ASSERT_TRUE(chunk) << "forwarded " << forwarded.size() << " of " << stream.size();
    ASSERT_FALSE(chunk->empty());
    forwarded.insert(forwarded.end(), chunk->begin(), chunk->end());
  }
  EXPECT_TRUE(forwarded == stream);

  auto failed = run_on(rt, worker.connect_serial("/dev/tarn-no-such-port", 115200));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error(), ConnectionWorkerError::ConnectionFailed);
  auto sent = run_on(rt, worker.send_command({0xAD, 0x01, 0x00, 0x00}));
  ASSERT_TRUE(sent && *sent) << "the serial link must have been kept";
  EXPECT_EQ(pty.read(4), (std::vector<std::uint8_t>{0xAD, 0x01, 0x00, 0x00}));
  pty.write_all({7, 8, 9});
  auto chunk = rx.receive_for(2s);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, (Bytes{7, 8, 9}));

  auto disconnected = run_on(rt, worker.disconnect());
  ASSERT_TRUE(disconnected && *disconnected);
  // The worker's and the reader's copies are both gone: the port can be claimed again.
  EXPECT_TRUE(eventually(
      [&] { return static_cast<bool>(SerialConnection::open(rt.executor(), pty.path(), 9600)); }));
  run_on(rt, worker.stop());
  loop.join_for(2s);
}

// A board behind a port that goes away (the far end hangs up, as a pulled USB adapter does)
// and comes back under the same name (a udev-stable symbolic link pointed at a new port):
// the link is lost, commands are refused at once, the reader reopens the port with the same
// settings, and the stream goes on.
TEST(SerialLink, APortThatGoesAwayIsReopenedWithTheSameSettings) {
  auto& log = LogCapture::instance();
  const auto from = log.mark();
  Runtime rt(2);
  char dir_template[] = "/tmp/tarn-serial-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string name = dir + "/board";
  auto point_at = [&](const Pty& pty) {
    const std::string next = dir + "/next";
    ASSERT_EQ(::symlink(pty.path().c_str(), next.c_str()), 0);
    ASSERT_EQ(::rename(next.c_str(), name.c_str()), 0);
  };
  auto first = std::make_unique<Pty>();
  point_at(*first);
  auto stats = std::make_shared<PipelineStats>();
  auto [tx, rx] = make_channel<Bytes>();
  ConnectionWorker worker(std::move(tx), {}, stats);
  Task loop = Task::spawn(rt.executor(), worker.start());
  auto connected = run_on(rt, worker.connect_serial(name, 9600));
  ASSERT_TRUE(connected && *connected);
  // Every link starts a new stream: an empty chunk marks it ahead of the first byte.
  ASSERT_EQ(rx.receive_for(2s), Bytes{});
  auto link = run_on(rt, worker.connection()).value();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->as<SerialConnection>()->set_flow_control_rts_cts(true));
  first->write_all({1, 2, 3});
  ASSERT_EQ(rx.receive_for(2s), (Bytes{1, 2, 3}));

  first->hang_up();
  ASSERT_TRUE(eventually([&] { return !link->health()->is_up(); }));
  const auto lost = link->health()->status();
  EXPECT_EQ(lost.reason, name + ": the port hung up");
  EXPECT_TRUE(log.wait_for("Board link lost: " + name + ": the port hung up", from));
  EXPECT_EQ(stats->link_status()->state == LinkState::Up, false);
  auto refused = run_on(rt, worker.send_command({0xAD, 0x01, 0x00, 0x00}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), ConnectionWorkerError::LinkLost);
  // Nothing there yet (its name is gone, as udev removes it): attempts fail and the reader
  // rests between them.
  first.reset();
  ASSERT_EQ(::unlink(name.c_str()), 0);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(link->health()->status().state, LinkState::Reopening);
  const auto attempts_while_away = stats->link_reopen_attempts.load();
  EXPECT_GE(attempts_while_away, 1u);
  EXPECT_LE(attempts_while_away, 3u) << "waits of 0.2, 0.4, 0.8 s: no spinning";

  // Back under its name: reopened at once, not at the end of the current wait.
  Pty second;
  const auto back = std::chrono::steady_clock::now();
  point_at(second);
  ASSERT_TRUE(eventually([&] { return link->health()->is_up(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 600ms)
      << "the next wait would end 0.7 s later";
  EXPECT_TRUE(log.wait_for("Board link reopened after", from));
  EXPECT_EQ(stats->link_reopens.load(), 1u);
  EXPECT_EQ(stats->link_losses.load(), 1u);
  // The same settings: baud rate and flow control as the port had, on the new port.
  EXPECT_EQ(link->as<SerialConnection>()->baud_rate(), 9600u);
  auto tio = settings_of(second);
  if (tio) {
    EXPECT_EQ(::cfgetospeed(&*tio), B9600);
    EXPECT_NE(tio->c_cflag & CRTSCTS, 0u);
  }
  second.write_all({4, 5, 6});
  ASSERT_EQ(rx.receive_for(2s), (Bytes{4, 5, 6}));
  auto sent = run_on(rt, worker.send_command({0xAD, 0x02, 0x00, 0x00}));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(second.read(4), (std::vector<std::uint8_t>{0xAD, 0x02, 0x00, 0x00}));

  // A disconnect while the port is away ends the retries at once.
  second.hang_up();
  ASSERT_TRUE(eventually([&] { return !link->health()->is_up(); }));
  link.reset();
  auto disconnected = run_on(rt, worker.disconnect());
  ASSERT_TRUE(disconnected && *disconnected);
  EXPECT_FALSE(stats->link_status());
  run_on(rt, worker.stop());
  EXPECT_TRUE(loop.join_for(2s));
  std::filesystem::remove_all(dir);
}

// A board that stops reading: a send waits for the port, but on a task of its own, so the
// worker serves a disconnect at once, which ends the send and frees the port.
TEST(SerialLink, AStalledSendDoesNotHoldTheWorkerAndEndsWithADisconnect) {
  Runtime rt(2);
  Pty pty;  // nobody reads its master: the port takes a few KiB, then nothing
  auto [tx, rx] = make_channel<Bytes>();
  ConnectionWorker worker(std::move(tx));
  Task loop = Task::spawn(rt.executor(), worker.start());
  auto connected = run_on(rt, worker.connect_serial(pty.path(), 115200));
  ASSERT_TRUE(connected && *connected);
  auto link = run_on(rt, worker.connection()).value();
  ASSERT_TRUE(link->as<SerialConnection>()->set_timeout(3000ms));
  link.reset();

  using Clock = std::chrono::steady_clock;
  auto sending =
      asio::co_spawn(rt.executor(), worker.send_command(Bytes(1 << 20, 0x55)), asio::use_future);
  ASSERT_EQ(sending.wait_for(200ms), std::future_status::timeout) << "the send must be waiting";
  const auto asked = Clock::now();
  auto info = run_on(rt, worker.connection());
  ASSERT_TRUE(info && *info) << "the worker answers while the send waits";
  auto disconnected = run_on(rt, worker.disconnect());
  ASSERT_TRUE(disconnected && *disconnected);
  EXPECT_LT(Clock::now() - asked, 1s);
  ASSERT_EQ(sending.wait_for(1s), std::future_status::ready) << "the disconnect ends the send";
  auto sent = sending.get();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->error(), ConnectionWorkerError::SendFailed);
  EXPECT_TRUE(SerialConnection::open(rt.executor(), pty.path(), 9600)) << "the port is free again";
  run_on(rt, worker.stop());
  EXPECT_TRUE(loop.join_for(2s));
}

}  // namespace
