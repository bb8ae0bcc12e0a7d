// The D2XX link against the simulated D2XX library, and its reader through the connection
// worker with a pseudo-terminal as the board.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "connection/d2xx_link.h"
#include "connection/ftdi/d2xx_library.h"
#include "connection_test_support.h"
#include "eventually.h"
#include "fake_ftdi.h"
#include "pty_board.h"
#include "runtime/task.h"
#include "workers/connection_worker.h"

namespace {

using namespace tarn;
using namespace tarn::testing;

// The simulated library, loaded once per process, with a fresh device list per test.
class D2xxLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (vendor_library_installed(d2xx::kLibraryName))
      GTEST_SKIP() << "a real libftd2xx.so is installed";
    LogCapture::instance();
    ::setenv(d2xx::kFallbackVariable, kFakeD2xx.c_str(), 1);
    ASSERT_TRUE(d2xx::ensure_d2xx_loaded().has_value());
  }
  void SetUp() override {
    if (!d2xx::is_d2xx_loaded()) GTEST_SKIP();
    fake_.emplace(kFakeD2xx);
    fake_->set_devices("D2A|Board A;D2B|Board B;!D2C|Busy");
  }
  void TearDown() override {
    if (!fake_) return;
    for (const char* name :
         {"FT_OpenEx", "FT_SetDataCharacteristics", "FT_SetBaudRate", "FT_SetTimeouts",
          "FT_SetFlowControl", "FT_Purge", "FT_Read", "FT_Write", "FT_GetDeviceInfo"}) {
      fake_->fail(name, 0);
    }
  }
  std::optional<FakeControls> fake_;
};

TEST_F(D2xxLink, OpensOnceAndDescribesItself) {
  auto& log = LogCapture::instance();
  // Log searches start from this mark, so messages left by earlier tests cannot satisfy them.
  const auto from = log.mark();
  auto link = D2xxConnection::open("D2A", 9600);
  ASSERT_TRUE(link.has_value());
  const auto info = link->info().value();
  EXPECT_EQ(info.serial_number, "D2A");
  EXPECT_EQ(info.com_port, std::nullopt);
  EXPECT_EQ(info.baud_rate, 9600u);
  EXPECT_FALSE(info.rts_cts);
  EXPECT_EQ(link->description().value(), "Board A");
  EXPECT_TRUE(log.wait_for("Attempting to connect D2XX device", from));
  EXPECT_TRUE(log.wait_for("Setting flow control (RTS/CTS) to false", from));

  // Already open here, open elsewhere, or absent: ConnectionFailed; the first link stays usable.
  for (const char* serial : {"D2A", "D2C", "NOPE"}) {
    auto again = D2xxConnection::open(serial, 9600);
    ASSERT_FALSE(again.has_value()) << serial;
    EXPECT_EQ(again.error(), ConnectionError::ConnectionFailed) << serial;
  }
  EXPECT_TRUE(log.wait_for("failed to connect", from));
  // Sending is a coroutine and needs a runtime to run on, while recv is an ordinary call that
  // blocks up to the read limit.
  Runtime rt(1);
  const Bytes bytes = {0xAD, 0x01, 0x00, 0x07};
  EXPECT_EQ(run_on(rt, link->send(bytes)).value(), bytes.size());
  Bytes buffer(16384);
  auto got = link->recv(buffer);  // the device is a loopback
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + *got), bytes);
}

TEST_F(D2xxLink, ARefusedStepOfOpeningClosesTheDevice) {
  struct Case {
    const char* entry_point;
    ConnectionError expected;
    // Closing is expected only once there is a handle: a refused FT_OpenEx leaves nothing to
    // close, and a refused later step must release the device exactly once.
    std::uint32_t closes;
  };
  const Case cases[] = {
      {"FT_OpenEx", ConnectionError::ConnectionFailed, 0},
      {"FT_SetDataCharacteristics", ConnectionError::ConfigurationFailed, 1},
      {"FT_SetBaudRate", ConnectionError::ConfigurationFailed, 1},
      {"FT_SetTimeouts", ConnectionError::ConfigurationFailed, 1},
      {"FT_SetFlowControl", ConnectionError::ConfigurationFailed, 1},
  };
  for (const auto& c : cases) {
    const auto closes = fake_->calls("FT_Close");
    // Arms a single failure. It is used up by the attempt below, so the reopening at the end of
    // the loop body runs normally.
    fake_->fail(c.entry_point, 1);
    auto link = D2xxConnection::open("D2B", 115200);
    ASSERT_FALSE(link.has_value()) << c.entry_point;
    EXPECT_EQ(link.error(), c.expected) << c.entry_point;
    // The count is compared before the reopening, because that temporary connection closes the
    // device too; the next round takes a new starting count.
    EXPECT_EQ(fake_->calls("FT_Close") - closes, c.closes) << c.entry_point;
    // Closed again, so the next attempt opens it.
    EXPECT_TRUE(D2xxConnection::open("D2B", 115200).has_value()) << c.entry_point;
  }
}

TEST_F(D2xxLink, SettingsUpdateTheSharedCellsOnlyWhenApplied) {
  auto link = D2xxConnection::open("D2A", 115200).value();
  // The copy is made before the changes, so reading the settings through it shows that copies
  // share them instead of keeping their values from the time of copying.
  const D2xxConnection copy = link;
  ASSERT_TRUE(link.set_baud_rate(57600).has_value());
  ASSERT_TRUE(link.set_flow_control_rts_cts(true).has_value());
  fake_->fail("FT_SetBaudRate", 1);
  fake_->fail("FT_SetFlowControl", 1);
  // Both settings were applied once and are now refused, so the copy must still report 57600 and
  // true, not the values last asked for.
  EXPECT_EQ(link.set_baud_rate(9600).error(), ConnectionError::ConfigurationFailed);
  EXPECT_EQ(link.set_flow_control_rts_cts(false).error(), ConnectionError::ConfigurationFailed);
  const auto info = copy.info().value();
  EXPECT_EQ(info.baud_rate, 57600u);
  EXPECT_TRUE(info.rts_cts);
}

TEST_F(D2xxLink, FailuresMapToTheirKinds) {
  auto link = D2xxConnection::open("D2A", 115200).value();
  Runtime rt(1);
  // clear_buffers stops at a failing receive purge: the transmit side is not purged.
  const auto purges = fake_->calls("FT_Purge");
  fake_->fail("FT_Purge", 1);
  EXPECT_EQ(link.clear_buffers().error(), ConnectionError::Other);
  // The single armed failure is spent on the first purge, so a second purge would have succeeded
  // unnoticed but for this count.
  EXPECT_EQ(fake_->calls("FT_Purge") - purges, 1u);
  EXPECT_TRUE(link.clear_buffers().has_value());
  fake_->fail("FT_Purge", 1);
  EXPECT_EQ(link.clear_output_buffer().error(), ConnectionError::Other);

  fake_->fail("FT_Write", 1);
  const Bytes bytes = {1};
  // A failed write is reported as Timeout, unlike the purge and device info failures, which map to
  // Other.
  EXPECT_EQ(run_on(rt, link.send(bytes)).error(), ConnectionError::Timeout);
  fake_->fail("FT_Read", 1);
  Bytes buffer(16);
  EXPECT_FALSE(link.recv(buffer).has_value());
  fake_->fail("FT_GetDeviceInfo", 1);
  EXPECT_EQ(link.description().error(), ConnectionError::Other);
  // Still usable after all of that.
  EXPECT_EQ(run_on(rt, link.send(bytes)).value(), 1u);
}

TEST_F(D2xxLink, ReadsLastAboutTheReadLimit) {
  auto link = D2xxConnection::open("D2A", 115200).value();
  Bytes buffer(16384);
  // Nothing has been written to the loopback, so the read runs to its limit. Reaching the limit is
  // a successful read of 0 bytes, not an error.
  const auto timed_read = [&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.recv(buffer).value(), 0u);
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_LT(timed_read(), 80ms);  // 5 ms as opened

  // A limit the library cannot take is refused before the library is called.
  const auto calls = fake_->calls("FT_SetTimeouts");
  // 4294967296 is 2^32, one more than an unsigned 32-bit value holds; cut to that width it would
  // become 0. The read and write limits are tried separately, as each needs its own check.
  EXPECT_EQ(link.set_timeouts(std::chrono::milliseconds(4294967296LL), 5ms).error(),
            ConnectionError::ConfigurationFailed);
  EXPECT_EQ(link.set_timeouts(5ms, std::chrono::milliseconds(4294967296LL)).error(),
            ConnectionError::ConfigurationFailed);
  EXPECT_EQ(fake_->calls("FT_SetTimeouts"), calls);

  ASSERT_TRUE(link.set_timeouts(100ms, 5ms).has_value());
  const auto quiet = timed_read();
  // The lower bound shows that the new limit reached the device, with 5 ms of tolerance; the upper
  // one is loose to allow for a busy machine.
  EXPECT_GE(quiet, 95ms);
  EXPECT_LT(quiet, 1000ms);
}

TEST_F(D2xxLink, CopiesShareTheDeviceUntilTheLastGoes) {
  const auto closes = fake_->calls("FT_Close");
  // Optionals let the test destroy the two copies at chosen points and count the closes after
  // each.
  std::optional<D2xxConnection> first(D2xxConnection::open("D2A", 115200).value());
  std::optional<D2xxConnection> second(*first);
  first.reset();
  EXPECT_EQ(fake_->calls("FT_Close"), closes);
  EXPECT_EQ(second->description().value(), "Board A");
  second.reset();
  EXPECT_EQ(fake_->calls("FT_Close"), closes + 1);
}

// The connection worker opens the link and its reader forwards the board's bytes in order;
// commands reach the board.
TEST_F(D2xxLink, WorkerReaderForwardsTheBoardsBytesInOrder) {
  PtyBoard board;
  fake_->set_devices("D2P|Board on a pty|" + board.path());
  Runtime rt(2);
  auto [tx, rx] = make_channel<Bytes>();
  ConnectionWorker worker(std::move(tx));
  Task loop = Task::spawn(rt.executor(), worker.start());
  auto connected = run_on(rt, worker.connect_d2xx("D2P", 115200));
  ASSERT_TRUE(connected && *connected);
  // Every link starts a new stream: an empty chunk marks it ahead of the first byte.
  ASSERT_EQ(rx.receive_for(2s), Bytes{});

  const Bytes command = {0xAD, 0x05, 0x12, 0x34};
  auto sent = run_on(rt, worker.send_command(command));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(board.receive(command.size()), command);

  Bytes expected;
  for (unsigned piece = 0; piece < 20; ++piece) {
    const auto bytes = pattern(100 + piece * 37, piece);
    ASSERT_TRUE(board.send(bytes));
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    if (piece % 5 == 0) std::this_thread::sleep_for(3ms);
  }
  Bytes forwarded;
  const bool all = eventually([&] {
    while (auto chunk = rx.try_receive()) {
      EXPECT_FALSE(chunk->empty());
      forwarded.insert(forwarded.end(), chunk->begin(), chunk->end());
    }
    return forwarded.size() >= expected.size();
  });
  EXPECT_TRUE(all);
  EXPECT_EQ(forwarded, expected);

  run_on(rt, worker.stop());
  EXPECT_TRUE(loop.join_for(2s));
}

// A quiet board lets the reader rest between reads; a command must still be written at
// once and its answer forwarded promptly, even one the board sends a while later.
TEST_F(D2xxLink, AnswersAfterAQuietSpellComeWithinTheReadLimit) {
  PtyBoard board;
  fake_->set_devices("D2Q|Quiet board|" + board.path());
  Runtime rt(2);
  auto [tx, rx] = make_channel<Bytes>();
  ConnectionWorker worker(std::move(tx));
  Task loop = Task::spawn(rt.executor(), worker.start());
  auto connected = run_on(rt, worker.connect_d2xx("D2Q", 115200));
  ASSERT_TRUE(connected && *connected);

  using Clock = std::chrono::steady_clock;
  for (const auto answer_delay : {0ms, 40ms}) {
    std::this_thread::sleep_for(400ms);  // the reader is resting by now
    const Bytes command = {0xAD, 0x05, 0x00, 0x01};
    const auto started = Clock::now();
    auto sent = run_on(rt, worker.send_command(command));
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ(board.receive(command.size()), command);
    std::this_thread::sleep_for(answer_delay);
    const Bytes answer = {0xAD, 0x05, 0x05, 0x05, 0x00, 0x01, 0xCA, 0xFE};
    ASSERT_TRUE(board.send(answer));
    Bytes forwarded;
    const bool all = eventually([&] {
      while (auto chunk = rx.try_receive())
        forwarded.insert(forwarded.end(), chunk->begin(), chunk->end());
      return forwarded.size() >= answer.size();
    });
    ASSERT_TRUE(all);
    EXPECT_EQ(forwarded, answer);
    // Well within the 50 ms a register read waits for its answer (a rest is 100 ms).
    EXPECT_LT(Clock::now() - started, answer_delay + 50ms) << answer_delay.count() << " ms";
  }

  run_on(rt, worker.stop());
  EXPECT_TRUE(loop.join_for(2s));
}

// An unplugged device makes every call on its handle fail (FT_IO_ERROR) and leaves the list;
// plugged in again it is reopened by the reader with the settings it had, and the stream goes
// on. Meanwhile commands are refused at once.
TEST_F(D2xxLink, AnUnpluggedDeviceIsReopenedWithTheSameSettingsOnceItIsBack) {
  auto& log = LogCapture::instance();
  const auto from = log.mark();
  PtyBoard board;
  fake_->set_devices("D2U|Board that goes away|" + board.path());
  Runtime rt(2);
  auto stats = std::make_shared<PipelineStats>();
  auto [tx, rx] = make_channel<Bytes>();
  ConnectionWorker worker(std::move(tx), {}, stats);
  Task loop = Task::spawn(rt.executor(), worker.start());
  auto connected = run_on(rt, worker.connect_d2xx("D2U", 9600));
  ASSERT_TRUE(connected && *connected);
  // Every link starts a new stream: an empty chunk marks it ahead of the first byte.
  ASSERT_EQ(rx.receive_for(2s), Bytes{});
  auto link = run_on(rt, worker.connection()).value();
  ASSERT_TRUE(link);
  const auto* d2xx = link->as<D2xxConnection>();
  ASSERT_TRUE(d2xx->set_flow_control_rts_cts(true));
  ASSERT_TRUE(d2xx->set_timeouts(7ms, 9ms));
  ASSERT_TRUE(board.send({1, 2, 3}));
  ASSERT_EQ(rx.receive_for(2s), (Bytes{1, 2, 3}));

  fake_->vanish("D2U", true);
  ASSERT_TRUE(eventually([&] { return !link->health()->is_up(); }));
  EXPECT_EQ(link->health()->status().reason, "D2U: FT_IO_ERROR");
  EXPECT_TRUE(log.wait_for("Board link lost: D2U: FT_IO_ERROR", from));
  auto refused = run_on(rt, worker.send_command({0xAD, 0x01, 0x00, 0x00}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), ConnectionWorkerError::LinkLost);
  std::this_thread::sleep_for(400ms);
  EXPECT_GE(stats->link_reopen_attempts.load(), 1u);

  const auto bauds = fake_->calls("FT_SetBaudRate");
  const auto timeouts = fake_->calls("FT_SetTimeouts");
  const auto flows = fake_->calls("FT_SetFlowControl");
  fake_->vanish("D2U", false);
  ASSERT_TRUE(eventually([&] { return link->health()->is_up(); }, 6s));
  EXPECT_TRUE(log.wait_for("Board link reopened after", from));
  EXPECT_EQ(stats->link_reopens.load(), 1u);
  EXPECT_EQ(fake_->calls("FT_SetBaudRate"), bauds + 1);
  EXPECT_EQ(fake_->calls("FT_SetTimeouts"), timeouts + 1);
  EXPECT_EQ(fake_->calls("FT_SetFlowControl"), flows + 1);
  EXPECT_EQ(d2xx->baud_rate(), 9600u);
  EXPECT_TRUE(d2xx->rts_cts());
  ASSERT_TRUE(board.send({4, 5, 6}));
  ASSERT_EQ(rx.receive_for(2s), (Bytes{4, 5, 6}));
  const Bytes command = {0xAD, 0x02, 0x00, 0x00};
  auto sent = run_on(rt, worker.send_command(command));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(board.receive(command.size()), command);

  link.reset();
  run_on(rt, worker.stop());
  EXPECT_TRUE(loop.join_for(2s));
}

}  // namespace
