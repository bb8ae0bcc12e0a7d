// The package worker: no packager before the first configuration, restart and reset
// semantics, a closed data channel, stop, what it drops when its queues are full or no stop
// word comes; and the configuration's hex text and rendering.
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/hex.h"
#include "eventually.h"
#include "log_capture.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "workers/connection_reader.h"
#include "workers/package_worker.h"
#include "workers/packager.h"
#include "workers/packager_config.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tarn::Bytes;

using tarn::testing::eventually;

namespace {

template <class T>
T run_on(tarn::Runtime& rt, asio::awaitable<T> body) {
  return asio::co_spawn(rt.executor(), std::move(body), asio::use_future).get();
}

Bytes filler(std::size_t n, std::uint8_t value = 0x11) { return Bytes(n, value); }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kFace{0xFA, 0xCE};
const Bytes kCafe{0xCA, 0xFE};
const tarn::PackagerConfig kConfig{"falkenv3", kFace, kCafe};

struct PackageWorkerFixture : ::testing::Test {
  tarn::Runtime rt{2};
  std::pair<tarn::BytesSender, tarn::BytesReceiver> data = tarn::make_channel<Bytes>();
  std::pair<tarn::BytesSender, tarn::BytesReceiver> events = tarn::make_channel<Bytes>();
  std::pair<tarn::BytesSender, tarn::BytesReceiver> answers = tarn::make_channel<Bytes>();
  std::shared_ptr<tarn::PipelineStats> stats = std::make_shared<tarn::PipelineStats>();
  std::optional<tarn::PackageWorker> worker;
  tarn::Task loop;

  void SetUp() override {
    worker.emplace(data.second, events.first, answers.first, stats);
    loop = tarn::Task::spawn(rt.executor(), worker->start());
  }
  void TearDown() override {
    if (!loop.is_finished()) {
      EXPECT_TRUE(run_on(rt, worker->stop()));
    }
    EXPECT_TRUE(loop.join_for(5s));
  }

  void configure(const tarn::PackagerConfig& config = kConfig) {
    auto reply = run_on(rt, worker->set_configuration(config));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->has_value());
  }
  void send(const Bytes& chunk) { ASSERT_TRUE(data.first.send(chunk)); }
  std::optional<Bytes> next_event() { return events.second.receive_for(3s); }
  std::optional<Bytes> next_answer() { return answers.second.receive_for(3s); }

  // Makes sure the packager holds `partial` in its buffer: the answer in front of it comes
  // out only once the packager has taken the chunk.
  void leave_partial_in_packager(const Bytes& partial) {
    send(concat({filler(6), kCafe, partial}));
    ASSERT_EQ(next_answer(), concat({filler(6), kCafe}));
  }
};

// The same with small bounds on the board-data and event queues.
struct BoundedPackageWorkerFixture : PackageWorkerFixture {
  static constexpr std::size_t kDataBound = 1000;
  static constexpr std::size_t kEventBound = 100;
  static constexpr std::size_t kAnswerBound = 64;
  BoundedPackageWorkerFixture() {
    data = tarn::make_bounded_channel<Bytes>(kDataBound);
    events = tarn::make_bounded_channel<Bytes>(kEventBound);
    answers = tarn::make_bounded_channel<Bytes>(kAnswerBound);
  }
};

}  // namespace

TEST_F(PackageWorkerFixture, ChunksWaitForTheFirstConfigurationAndAreCutInOrder) {
  send(concat({filler(10)}));
  send(concat({filler(10, 0x22), kFace, filler(6), kCafe}));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(events.second.try_receive());
  configure();
  EXPECT_EQ(next_event(), concat({filler(10), filler(10, 0x22), kFace}));
  EXPECT_EQ(next_answer(), concat({filler(6), kCafe}));
}

// A new data format with the same stop words goes on with the bytes the old packager held;
// under other stop words they are no package of the new format: discarded and counted.
TEST_F(PackageWorkerFixture, ANewConfigurationKeepsThePartialPackageUnlessTheStopWordsChange) {
  configure();
  leave_partial_in_packager(filler(10, 0x33));
  configure(tarn::PackagerConfig{"falkenv3s", kFace, kCafe});
  send(concat({filler(20), kFace}));
  EXPECT_EQ(next_event(), concat({filler(10, 0x33), filler(20), kFace}));
  EXPECT_EQ(stats->format_change_bytes_dropped.load(), 0u);

  leave_partial_in_packager(filler(10, 0x34));
  configure(tarn::PackagerConfig{"falkenv3", Bytes{0x55, 0x66}, kCafe});
  send(concat({filler(20), Bytes{0x55, 0x66}}));
  EXPECT_EQ(next_event(), concat({filler(20), Bytes{0x55, 0x66}}));
  EXPECT_EQ(stats->format_change_bytes_dropped.load(), 10u);
}

// The empty chunk a new link sends first ends the old stream: its whole packages still go
// out, its unfinished one never joins the new stream's bytes.
TEST_F(PackageWorkerFixture, ANewStreamDropsTheOldStreamsUnfinishedPackageOnly) {
  configure();
  send(concat({filler(20, 0x41), kFace, filler(7, 0x42)}));
  EXPECT_EQ(next_event(), concat({filler(20, 0x41), kFace}));
  send(Bytes{});
  // The old stream was cut off inside an event: the new one's bytes up to its first event
  // stop word are the tail of one and go too; an answer before them is kept.
  send(concat({filler(6, 0x48), kCafe, filler(20, 0x49), kFace, filler(20, 0x43), kFace}));
  EXPECT_EQ(next_answer(), concat({filler(6, 0x48), kCafe}));
  EXPECT_EQ(next_event(), concat({filler(20, 0x43), kFace}));
  EXPECT_EQ(stats->restart_bytes_dropped.load(), 7u + 22u);
  // However the chunks fall into intakes: the old stream's last package, the mark, the new one.
  send(concat({filler(15, 0x44)}));
  std::this_thread::sleep_for(60ms);
  data.first.send(concat({filler(3, 0x45), kFace, filler(4, 0x46)}));
  data.first.send(Bytes{});
  data.first.send(concat({filler(20, 0x4A), kFace, filler(20, 0x47), kFace}));
  EXPECT_EQ(next_event(), concat({filler(15, 0x44), filler(3, 0x45), kFace}));
  EXPECT_EQ(next_event(), concat({filler(20, 0x47), kFace}));
  EXPECT_EQ(stats->restart_bytes_dropped.load(), 29u + 4u + 22u);
  // A stream that ended between events and then went quiet was not being sent at the
  // change: the next stream's first event is whole and kept.
  std::this_thread::sleep_for(tarn::kStreamingGap + 100ms);
  data.first.send(Bytes{});
  data.first.send(concat({filler(20, 0x4B), kFace}));
  EXPECT_EQ(next_event(), concat({filler(20, 0x4B), kFace}));
  EXPECT_EQ(stats->restart_bytes_dropped.load(), 29u + 4u + 22u);
}

TEST_F(PackageWorkerFixture, NewStopWordsApplyAfterTheRestart) {
  configure();
  configure(tarn::PackagerConfig{"falkenv3", Bytes{0x55, 0x66}, kCafe});
  send(concat({filler(20), kFace, filler(3), Bytes{0x55, 0x66}}));
  EXPECT_EQ(next_event(), concat({filler(20), kFace, filler(3), Bytes{0x55, 0x66}}));
}

TEST_F(PackageWorkerFixture, ResetDropsThePartialPackageAndQueuedChunks) {
  configure();
  leave_partial_in_packager(filler(10, 0x33));
  auto reply = run_on(rt, worker->reset());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->has_value());
  send(concat({filler(20), kFace}));
  EXPECT_EQ(next_event(), concat({filler(20), kFace}));
  EXPECT_EQ(stats->restart_bytes_dropped.load(), 10u);
}

TEST_F(PackageWorkerFixture, ResetWithoutConfigurationIsRefusedButStillEmptiesTheQueue) {
  send(filler(10, 0x44));
  auto reply = run_on(rt, worker->reset());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, tl::unexpected(tarn::PackageWorkerError::NotInitialized));
  EXPECT_EQ(stats->unformatted_bytes_dropped.load(), 10u);  // no packager could have cut them
  configure();
  send(concat({filler(20), kFace}));
  EXPECT_EQ(next_event(), concat({filler(20), kFace}));
}

TEST_F(PackageWorkerFixture, AClosedDataChannelIsCutToTheEndAndTheWorkerKeepsServing) {
  configure();
  send(concat({filler(20), kFace, filler(4)}));
  { auto gone = std::move(data.first); }
  EXPECT_EQ(next_event(), concat({filler(20), kFace}));
  // The packager ended; the command loop still answers and restarts it.
  configure();
  auto reply = run_on(rt, worker->reset());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->has_value());
}

TEST_F(PackageWorkerFixture, StopEndsTheLoopAndThePackager) {
  configure();
  EXPECT_TRUE(run_on(rt, worker->stop()));
  EXPECT_TRUE(loop.join_for(5s));
  // Nobody takes data any more.
  send(concat({filler(20), kFace}));
  EXPECT_FALSE(events.second.receive_for(200ms));
}

// Before the first data format the queue keeps the oldest board data, which the first
// packager then cuts; what does not fit is counted as unformatted and warned about once.
TEST_F(BoundedPackageWorkerFixture, DataBeforeTheFirstFormatKeepsTheOldestAndCountsTheRest) {
  auto& log = tarn::testing::LogCapture::instance();
  const auto from = log.mark();
  tarn::BoardFeed feed(data.first, stats);
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(feed.forward(filler(300, 0x10 + i), nullptr));
  EXPECT_EQ(stats->board_bytes.load(), 900u);
  EXPECT_EQ(stats->unformatted_bytes_dropped.load(), 600u);
  EXPECT_EQ(stats->board_bytes_dropped.load(), 0u);
  EXPECT_TRUE(log.wait_for("board data arriving but no data format set; ", from));
  EXPECT_TRUE(log.contains("PUT /server/data-format", from));

  configure();
  ASSERT_TRUE(feed.forward(kFace, nullptr));
  EXPECT_EQ(next_event(), concat({filler(300, 0x10), filler(300, 0x11), filler(300, 0x12), kFace}));
  EXPECT_TRUE(log.wait_for(
      "Data format set; 600 bytes of board data that arrived before it were dropped", from));
  EXPECT_EQ(log.count("board data arriving but no data format set; ", from), 1u);
  EXPECT_EQ(stats->unformatted_bytes_dropped.load(), 600u);
}

// A consumer that takes no events: the event queue keeps the oldest that fit, the packager
// drops the rest whole, counts them and warns once; an event that fits after a quiet spell
// ends the run.
TEST_F(BoundedPackageWorkerFixture, EventsTheWriterCannotTakeAreDroppedWholeAndCounted) {
  auto& log = tarn::testing::LogCapture::instance();
  const auto from = log.mark();
  configure();
  stats->output_set.store(true);  // a writer that falls behind, not a missing output
  Bytes stream;
  for (std::uint8_t i = 0; i < 10; ++i) stream = concat({stream, filler(20, i), kFace});
  send(stream);
  ASSERT_TRUE(eventually([&] { return stats->events_dropped.load() == 6; }));
  EXPECT_EQ(stats->no_output_events_dropped.load(), 0u);
  EXPECT_EQ(stats->events_cut.load(), 10u);
  EXPECT_EQ(stats->event_bytes_dropped.load(), 6u * 22);
  EXPECT_EQ(events.second.queued(), 4u);
  EXPECT_EQ(events.second.queued_cost(), 4u * 22);
  EXPECT_TRUE(log.wait_for("Event queue to the storage writer is full", from));
  for (std::uint8_t i = 0; i < 4; ++i)
    EXPECT_EQ(events.second.try_receive(), concat({filler(20, i), kFace}));

  // Room again, but a queue hovering at its bound must not log a pair of lines per refusal:
  // the run ends only once nothing was dropped for a while.
  send(concat({filler(20, 0x77), kFace}));
  EXPECT_EQ(next_event(), concat({filler(20, 0x77), kFace}));
  std::this_thread::sleep_for(tarn::DropEpisode::kQuiet);  // also lets the log catch up
  EXPECT_FALSE(log.contains("Event queue to the storage writer has room again", from));
  send(concat({filler(20, 0x78), kFace}));
  EXPECT_EQ(next_event(), concat({filler(20, 0x78), kFace}));
  EXPECT_TRUE(log.wait_for(
      "Event queue to the storage writer has room again; 6 events (132 bytes) were dropped", from));
  EXPECT_EQ(log.count("Event queue to the storage writer is full", from), 1u);
  EXPECT_EQ(stats->events_dropped.load(), 6u);
}

// Answers nobody takes (a board dense with answer stop words): the answer queue keeps what
// fits, the rest is dropped, counted and warned about once per run.
TEST_F(BoundedPackageWorkerFixture, AnswersTheAnswerWorkerCannotTakeAreDroppedAndCounted) {
  auto& log = tarn::testing::LogCapture::instance();
  const auto from = log.mark();
  configure();
  Bytes stream;
  for (std::uint8_t i = 0; i < 10; ++i) stream = concat({stream, filler(6, i), kCafe});
  send(stream);
  ASSERT_TRUE(eventually([&] { return stats->answers_dropped.load() == 2; }));
  EXPECT_EQ(stats->answers_cut.load(), 10u);
  EXPECT_EQ(stats->answer_bytes_dropped.load(), 2u * 8);
  EXPECT_EQ(answers.second.queued(), 8u);
  EXPECT_TRUE(log.wait_for("Answer queue to the answer worker is full", from));
  for (std::uint8_t i = 0; i < 8; ++i)
    EXPECT_EQ(answers.second.try_receive(), concat({filler(6, i), kCafe}));

  std::this_thread::sleep_for(tarn::DropEpisode::kQuiet);
  send(concat({filler(6, 0x77), kCafe}));
  EXPECT_EQ(next_answer(), concat({filler(6, 0x77), kCafe}));
  EXPECT_TRUE(log.wait_for(
      "Answer queue to the answer worker has room again; 2 answers (16 bytes) were dropped", from));
  EXPECT_EQ(log.count("Answer queue to the answer worker is full", from), 1u);
}

// Stop words the board never sends: the packager keeps at most the unterminated limit, then
// drops and counts it, naming the event stop word; the stream goes on after it.
TEST_F(PackageWorkerFixture, DataWithoutAStopWordIsDroppedAtTheLimitAndCounted) {
  auto& log = tarn::testing::LogCapture::instance();
  const auto from = log.mark();
  const Bytes beef{0xBE, 0xEF};
  configure(tarn::PackagerConfig{"falkenv3", beef, kCafe});
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kChunks = tarn::kMaxUnterminatedBytes / kChunk + 1;
  for (std::size_t i = 0; i < kChunks; ++i) send(filler(kChunk));
  ASSERT_TRUE(
      eventually([&] { return stats->unterminated_bytes_dropped.load() == kChunks * kChunk; }));
  EXPECT_TRUE(log.wait_for(R"(The event stop word is "beef")", from));
  EXPECT_TRUE(log.contains("PUT /server/data-format", from));

  send(concat({filler(20, 0x22), beef}));
  EXPECT_EQ(next_event(), concat({filler(20, 0x22), beef}));
  EXPECT_TRUE(log.wait_for(fmt::format("Stop word found again; {} bytes", kChunks * kChunk), from));
  EXPECT_EQ(log.count("No stop word in", from), 1u);
  EXPECT_EQ(stats->events_cut.load(), 1u);
}

TEST(PackagerConfig, HexTextAndRendering) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  };
  const std::vector<Case> cases{
      {"FACEFACE", Bytes{250, 206, 250, 206}},
      {"faceface", Bytes{250, 206, 250, 206}},
      {"", Bytes{}},
      {"0aB9", Bytes{0x0A, 0xB9}},
      {"ABC", std::nullopt},
      {"0xFACE", std::nullopt},
      {"FA CE", std::nullopt},
      {"+1", std::nullopt},
      {"gg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = tarn::decode_hex(c.text);
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
    if (decoded) {
      EXPECT_EQ(*decoded, *c.bytes);
    }
  }
  EXPECT_EQ(tarn::decode_hex("ABC").error(), tarn::HexError::OddLength);
  EXPECT_EQ(tarn::decode_hex("0xFACE").error(), tarn::HexError::InvalidDigit);
  EXPECT_EQ(tarn::encode_hex(Bytes{0xAD, 0x00, 0x0F, 0xF0}), "ad000ff0");

  const tarn::PackagerConfig config{"fa\"lk", Bytes{250, 206}, Bytes{}};
  EXPECT_EQ(
      config.debug(),
      R"(PackagerConfig { model: "fa\"lk", event_stop_word: [250, 206], answer_stop_word: [] })");

  EXPECT_EQ(tarn::select_variant("gralionv2_eval"), tarn::PackagerVariant::Gralion);
  EXPECT_EQ(tarn::select_variant("gralionv1_evalr2"), tarn::PackagerVariant::Gralion);
  EXPECT_EQ(tarn::select_variant("gralionv2_eval "), tarn::PackagerVariant::Default);
  EXPECT_EQ(tarn::select_variant("GRALIONV2_EVAL"), tarn::PackagerVariant::Default);
}
