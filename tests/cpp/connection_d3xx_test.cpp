// The D3XX link where the library opens devices by serial number, against the simulated
// D3XX library, and its reader through the connection worker with a pseudo-terminal board.
#include <stdlib.h>

#include <functional>

#include <gtest/gtest.h>

#include "connection/d3xx_link.h"
#include "connection/ftdi/d3xx_library.h"
#include "connection_test_support.h"
#include "eventually.h"
#include "fake_ftdi.h"
#include "pty_board.h"
#include "runtime/task.h"
#include "workers/connection_worker.h"

namespace {

using namespace tarn;
using namespace tarn::testing;

// open_with_timeout in a coroutine whose result can be carried by a future.
asio::awaitable<std::optional<tl::expected<D3xxConnection, ConnectionError>>> opened_within(
    std::string serial, std::chrono::milliseconds limit) {
  auto opening = D3xxConnection::open_with_timeout(std::move(serial), limit);
  auto result = co_await std::move(opening);
  co_return result;
}

// The suite loads the simulated library once, and it stays loaded, while each test gets new
// controls, a reset device list and its own two-thread runtime.
class D3xxLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GTEST_SKIP returns from this function before anything is loaded, so the check in SetUp is
    // what then skips the single tests.
    if (vendor_library_installed(d3xx::kLibraryName))
      GTEST_SKIP() << "a real libftd3xx.so is installed";
    LogCapture::instance();
    ::setenv(d3xx::kFallbackVariable, kFakeD3xx.c_str(), 1);
    // The fallback variable has to be set before this call, because loading is what consults it.
    ASSERT_TRUE(d3xx::ensure_d3xx_loaded().has_value());
  }
  void SetUp() override {
    if (!d3xx::is_d3xx_loaded()) GTEST_SKIP();
    fake_.emplace(kFakeD3xx);
    // Semicolons separate devices and bars separate fields: serial number, description and, for
    // the worker tests, the path of a pseudo-terminal.
    fake_->set_devices("D3A|Bridge A;D3B|Bridge B");
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped, and then there are no controls to reset.
    if (!fake_) return;
    // A test that stops at a failed assertion may leave a failure armed in the library, which
    // outlives the fixture; a count of 0 disarms it for the next test.
    for (const char* name : {"FT_Create", "FT_SetPipeTimeout", "FT_WritePipeEx", "FT_ReadPipeEx",
                             "FT_GetDeviceInfoList", "FT_GetDeviceInfoDetail"}) {
      fake_->fail(name, 0);
    }
  }
  std::optional<FakeControls> fake_;
  Runtime rt_{2};
};

TEST_F(D3xxLink, OpensSendsReceivesAndDescribesItself) {
  auto link = D3xxConnection::open("D3B");
  ASSERT_TRUE(link.has_value());
  // Refused because the first link still holds D3B; the serial number on the next line is refused
  // because it is not in the list.
  EXPECT_EQ(D3xxConnection::open("D3B").error(), ConnectionError::ConnectionFailed);
  EXPECT_EQ(D3xxConnection::open("NOPE").error(), ConnectionError::ConnectionFailed);

  // Found in the list by its handle, behind another device.
  ASSERT_TRUE(D3xxConnection::open("D3A").has_value());
  const auto info = link->info().value();
  EXPECT_EQ(info.serial_number, "D3B");
  EXPECT_EQ(info.description, "Bridge B");

  const Bytes bytes = {0xAD, 0x02, 0x00, 0x01};
  EXPECT_EQ(run_on(rt_, link->send(bytes)).value(), bytes.size());
  // Four bytes cannot fill this buffer, so the read ends on its time limit and still hands over
  // what has arrived.
  Bytes buffer(16384);
  const auto start = std::chrono::steady_clock::now();
  auto got = link->recv(buffer);  // a loopback; returns at the 5 ms read limit set on open
  ASSERT_TRUE(got.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + *got), bytes);
}

TEST_F(D3xxLink, PipeFailuresAbortThePipeAndLeaveTheLinkUsable) {
  auto link = D3xxConnection::open("D3A").value();
  const Bytes bytes = {1, 2};
  Bytes buffer(16);
  struct Case {
    const char* entry_point;
    // Runs the transfer itself and tells whether it failed as expected: a write must report
    // Timeout, a read may report any error.
    std::function<bool()> fails;
  };
  const Case cases[] = {
      {"FT_WritePipeEx",
       [&] { return run_on(rt_, link.send(bytes)).error() == ConnectionError::Timeout; }},
      {"FT_ReadPipeEx", [&] { return !link.recv(buffer).has_value(); }},
  };
  for (const auto& c : cases) {
    const auto aborts = fake_->calls("FT_AbortPipe");
    // Arms a single failure, so only the next call of that entry point fails and the send after
    // the loop can succeed.
    fake_->fail(c.entry_point, 1);
    EXPECT_TRUE(c.fails()) << c.entry_point;
    EXPECT_EQ(fake_->calls("FT_AbortPipe") - aborts, 1u) << c.entry_point;
  }
  EXPECT_EQ(run_on(rt_, link.send(bytes)).value(), 2u);

  for (const char* lister : {"FT_GetDeviceInfoList", "FT_GetDeviceInfoDetail"}) {
    fake_->fail(lister, 1);
    EXPECT_EQ(link.info().error(), ConnectionError::Other) << lister;
  }
  EXPECT_TRUE(link.info().has_value());
}

TEST_F(D3xxLink, SetTimeoutsSetsReadThenWritePipeAndStopsAtTheFirstFailure) {
  auto link = D3xxConnection::open("D3A").value();
  auto calls = fake_->calls("FT_SetPipeTimeout");
  ASSERT_TRUE(link.set_timeouts(60ms, 10ms).has_value());
  EXPECT_EQ(fake_->calls("FT_SetPipeTimeout") - calls, 2u);
  Bytes buffer(16);
  const auto start = std::chrono::steady_clock::now();
  // An idle read is a success with 0 bytes, not an error. Its duration shows which pipe got which
  // limit: with 60 and 10 ms swapped it would return after about 10 ms.
  EXPECT_EQ(link.recv(buffer).value(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);

  calls = fake_->calls("FT_SetPipeTimeout");
  // The one armed failure hits the read pipe, so a count of 1 instead of 2 shows that the write
  // pipe was not touched.
  fake_->fail("FT_SetPipeTimeout", 1);
  EXPECT_EQ(link.set_timeouts(5ms, 5ms).error(), ConnectionError::ConfigurationFailed);
  EXPECT_EQ(fake_->calls("FT_SetPipeTimeout") - calls, 1u);

  calls = fake_->calls("FT_SetPipeTimeout");
  // 1 << 32 is 4294967296 ms, one more than 32 bits can hold; cut down it would become 0. The
  // unchanged call count shows that it is refused before either pipe is set.
  EXPECT_EQ(link.set_timeouts(std::chrono::milliseconds(1LL << 32), 5ms).error(),
            ConnectionError::ConfigurationFailed);
  EXPECT_EQ(fake_->calls("FT_SetPipeTimeout"), calls);
}

TEST_F(D3xxLink, OpenWithTimeoutRetriesUntilTheDeviceAppears) {
  fake_->set_devices("");
  auto& log = LogCapture::instance();
  const auto from = log.mark();
  // Spawned rather than awaited, so that this thread can change the device list while the attempts
  // go on.
  auto opening = asio::co_spawn(rt_.executor(), opened_within("LATE", 800ms), asio::use_future);
  // The attempts at 0, 30 and 90 ms find an empty list; the one due at 180 ms is the first that
  // can succeed.
  std::this_thread::sleep_for(100ms);
  fake_->set_devices("LATE|Plugged in late");
  auto link = *opening.get();
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->info().value().description, "Plugged in late");
  EXPECT_TRUE(log.wait_for("new_with_timeout", from));

  // A limit of 0 is a single attempt.
  const auto creates = fake_->calls("FT_Create");
  fake_->set_devices("");
  EXPECT_EQ(run_on(rt_, opened_within("GONE", 0ms))->error(), ConnectionError::ConnectionFailed);
  EXPECT_EQ(fake_->calls("FT_Create") - creates, 1u);
}

TEST_F(D3xxLink, WorkerReaderForwardsTheBoardsBytesInOrder) {
  PtyBoard board;
  fake_->set_devices("D3P|Bridge on a pty|" + board.path());
  auto [tx, rx] = make_channel<Bytes>();
  ConnectionWorker worker(std::move(tx));
  Task loop = Task::spawn(rt_.executor(), worker.start());
  auto connected = run_on(rt_, worker.connect_d3xx("D3P"));
  ASSERT_TRUE(connected && *connected);

  const Bytes command = {0xAE, 0x00, 0x00, 0x01};
  auto sent = run_on(rt_, worker.send_command(command));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(board.receive(command.size()), command);

  Bytes expected;
  for (unsigned piece = 0; piece < 20; ++piece) {
    // Pieces grow from 64 to 1071 bytes, and a pause follows every fourth one, so the reader meets
    // both gaps and bytes that have piled up.
    const auto bytes = pattern(64 + piece * 53, piece);
    ASSERT_TRUE(board.send(bytes));
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    if (piece % 4 == 0) std::this_thread::sleep_for(4ms);
  }
  Bytes forwarded;
  const bool all = eventually([&] {
    // Only the joined bytes are compared, since chunk borders need not match the pieces sent. The
    // empty chunk that marks a new stream adds nothing here.
    while (auto chunk = rx.try_receive())
      forwarded.insert(forwarded.end(), chunk->begin(), chunk->end());
    return forwarded.size() >= expected.size();
  });
  EXPECT_TRUE(all);
  EXPECT_EQ(forwarded, expected);
  run_on(rt_, worker.stop());
  EXPECT_TRUE(loop.join_for(2s));
}

// An unplugged bridge fails its pipe transfers; plugged in again it is reopened with the pipe
// limits it had and the stream goes on.
TEST_F(D3xxLink, AnUnpluggedBridgeIsReopenedWithItsPipeLimits) {
  auto& log = LogCapture::instance();
  const auto from = log.mark();
  PtyBoard board;
  fake_->set_devices("D3U|Bridge that goes away|" + board.path());
  auto stats = std::make_shared<PipelineStats>();
  auto [tx, rx] = make_channel<Bytes>();
  ConnectionWorker worker(std::move(tx), {}, stats);
  Task loop = Task::spawn(rt_.executor(), worker.start());
  auto connected = run_on(rt_, worker.connect_d3xx("D3U"));
  ASSERT_TRUE(connected && *connected);
  // Every link starts a new stream: an empty chunk marks it ahead of the first byte.
  ASSERT_EQ(rx.receive_for(2s), Bytes{});
  // This handle follows the link through loss and reopening, so it is fetched only once.
  auto link = run_on(rt_, worker.connection()).value();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->as<D3xxConnection>()->set_timeouts(8ms, 6ms));

  // Nothing is sent before the loss is noticed: the reader's own failing transfers bring the link
  // down.
  fake_->vanish("D3U", true);
  ASSERT_TRUE(eventually([&] { return !link->health()->is_up(); }));
  EXPECT_EQ(link->health()->status().reason, "D3U: FT_IO_ERROR");
  auto refused = run_on(rt_, worker.send_command({0xAE, 0x00, 0x00, 0x01}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), ConnectionWorkerError::LinkLost);

  // Counted while the bridge is still away; taken any later, the count could already include the
  // calls made by the reopening.
  const auto limits = fake_->calls("FT_SetPipeTimeout");
  fake_->vanish("D3U", false);
  ASSERT_TRUE(eventually([&] { return link->health()->is_up(); }, 6s));
  EXPECT_TRUE(log.wait_for("Board link reopened after", from));
  EXPECT_EQ(fake_->calls("FT_SetPipeTimeout"), limits + 2) << "both pipes get their limits back";
  ASSERT_TRUE(board.send({7, 8, 9}));
  // The first chunk after reopening holds data, not the empty marker: a reopened link continues
  // the old stream.
  ASSERT_EQ(rx.receive_for(2s), (Bytes{7, 8, 9}));
  EXPECT_EQ(stats->link_reopens.load(), 1u);
  // Gives up the test's own hold on the link before the worker is stopped.
  link.reset();
  run_on(rt_, worker.stop());
  EXPECT_TRUE(loop.join_for(2s));
}

}  // namespace
