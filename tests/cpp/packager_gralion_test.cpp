// The Gralion packager: packets merged into events by their stamps (window compared with the
// event's first packet, no wrap-around, short packets ignored), the idle step, the pending
// event handed on at the end of the stream and at a restart, the size limit of an assembled
// event, answers between packets, and the selection by model name.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "eventually.h"
#include "log_capture.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "workers/gralion_packager.h"
#include "workers/package_worker.h"
#include "workers/packager.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tarn::Bytes;
using tarn::testing::eventually;

namespace {

const Bytes kStop{0xFA, 0x5A};
const Bytes kCafe{0xCA, 0xFE};

// A packet as the boards send it: two bytes, the stamp's 12-bit halves in the low nibble of
// byte 2 with byte 3 and of byte 4 with byte 5, a body and the stop word. `noise` goes into
// the high nibbles of bytes 2 and 4, which carry no stamp bits.
Bytes packet(std::uint32_t stamp, std::uint8_t fill = 0x11, std::size_t body = 66,
             std::uint8_t noise = 0) {
  Bytes p{0xA0, fill};
  p.push_back(static_cast<std::uint8_t>((noise << 4) | ((stamp >> 20) & 0x0F)));
  p.push_back(static_cast<std::uint8_t>(stamp >> 12));
  p.push_back(static_cast<std::uint8_t>((noise << 4) | ((stamp >> 8) & 0x0F)));
  p.push_back(static_cast<std::uint8_t>(stamp));
  p.insert(p.end(), body, fill);
  p.insert(p.end(), kStop.begin(), kStop.end());
  return p;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds packets to an assembler and collects every event it hands out, the pending one last.
std::vector<Bytes> assemble(const std::vector<Bytes>& packets,
                            std::size_t max_event_bytes = tarn::kMaxAssembledEventBytes) {
  tarn::GralionAssembler assembler(max_event_bytes);
  std::vector<Bytes> events;
  for (const auto& p : packets) {
    auto step = assembler.add(p);
    if (step.complete) events.push_back(std::move(*step.complete));
  }
  if (auto last = assembler.take_pending()) events.push_back(std::move(*last));
  return events;
}

}  // namespace

TEST(GralionStamp, TakesTheLowNibblesOfBytes2And4WithBytes3And5) {
  const Bytes bytes{0x00, 0x00, 0xF1, 0x23, 0xE4, 0x56};
  EXPECT_EQ(tarn::gralion_stamp(bytes), 0x123456u);
  EXPECT_EQ(tarn::gralion_stamp(Bytes{0, 0, 0, 0, 0}), std::nullopt);
  for (std::uint32_t stamp : {0u, 1u, 1500u, 0x123456u, 0xFFFFFFu})
    EXPECT_EQ(tarn::gralion_stamp(packet(stamp, 0x11, 66, 0xF)), stamp);
}

TEST(GralionAssembler, MergesPacketsWithinTheWindowOfTheFirstPacket) {
  const Bytes shorty{0x00, 0x00, 0x0F, 0xFF, 0x0F};  // 5 bytes: no stamp
  struct Case {
    const char* what;
    std::vector<Bytes> packets;
    std::vector<Bytes> events;
  };
  const auto a = packet(1000, 0x21), b = packet(1800, 0x22), c = packet(2600, 0x23);
  const auto d = packet(5000, 0x31), e = packet(4000, 0x32), f = packet(6400, 0x33);
  const auto g = packet(2500, 0x41), h = packet(1000, 0x42), k = packet(1001, 0x43);
  const auto high = packet(0xFFFFF0, 0x51), low = packet(0x000010, 0x52);
  const auto noisy = packet(3000, 0x61, 66, 0xF), plain = packet(3000, 0x62, 66, 0x0);
  const Case cases[] = {
      {"third differs by 1600 from the first", {a, b, c}, {concat({a, b}), c}},
      {"compared with the first, not the last", {d, e, f}, {concat({d, e, f})}},
      {"exactly 1500 apart belongs", {a, g}, {concat({a, g})}},
      {"1501 apart does not", {a, packet(2501, 0x44)}, {a, packet(2501, 0x44)}},
      {"a short packet is dropped and sets no reference", {shorty, a, shorty, g}, {concat({a, g})}},
      {"only short packets give nothing", {shorty, shorty}, {}},
      {"a stamp wrap starts a new event", {high, low}, {high, low}},
      {"the new event's first packet is the new reference", {a, c, h, k}, {a, c, concat({h, k})}},
      {"the high nibbles of bytes 2 and 4 do not count", {noisy, plain}, {concat({noisy, plain})}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    EXPECT_EQ(assemble(cs.packets), cs.events);
  }
}

TEST(GralionAssembler, TakingThePendingEventForgetsTheReference) {
  tarn::GralionAssembler assembler;
  EXPECT_FALSE(assembler.add(packet(1000)).complete);
  EXPECT_EQ(assembler.take_pending(), packet(1000));
  EXPECT_EQ(assembler.take_pending(), std::nullopt);
  // 9000 would be far from 1000; with the reference gone it starts an event of its own and
  // nothing is handed out.
  auto step = assembler.add(packet(9000));
  EXPECT_FALSE(step.complete);
  EXPECT_EQ(assembler.pending_bytes(), 74u);
}

// The size limit: the packet that would make the event too large drops it with the pending
// part, and the event's later packets go too; the next event is whole.
TEST(GralionAssembler, AnEventLargerThanTheLimitIsDroppedWithAllItsPackets) {
  constexpr std::size_t kLimit = 3 * 74;
  tarn::GralionAssembler assembler(kLimit);
  std::vector<Bytes> events;
  std::uint64_t dropped_events = 0, dropped_bytes = 0;
  auto add = [&](const Bytes& p) {
    auto step = assembler.add(p);
    if (step.complete) events.push_back(std::move(*step.complete));
    dropped_events += step.dropped_event;
    dropped_bytes += step.dropped_bytes;
  };
  // Exactly at the limit is kept.
  for (std::uint32_t s : {100u, 110u, 120u}) add(packet(s));
  add(packet(5000, 0x22));
  EXPECT_EQ(events, std::vector<Bytes>{concat({packet(100), packet(110), packet(120)})});
  EXPECT_EQ(dropped_events, 0u);
  // One packet too many: the whole event is lost, including the packets that follow it.
  for (std::uint32_t s : {5010u, 5020u, 5030u, 5040u}) add(packet(s, 0x22));
  EXPECT_EQ(dropped_events, 1u);
  EXPECT_EQ(dropped_bytes, 5u * 74);
  EXPECT_EQ(assembler.pending_bytes(), 0u);
  // A packet outside the window starts afresh.
  add(packet(9000, 0x33));
  add(packet(9001, 0x33));
  EXPECT_EQ(events.size(), 1u);  // the dropped event is not handed out
  EXPECT_EQ(assembler.take_pending(), concat({packet(9000, 0x33), packet(9001, 0x33)}));
  // A single packet above the limit is an event too large on its own.
  add(Bytes(kLimit + 1, 0x00));
  EXPECT_EQ(dropped_events, 2u);
  EXPECT_EQ(assembler.take_pending(), std::nullopt);
}

// Random packet streams against a straightforward grouping of their stamps.
TEST(GralionAssembler, RandomStreamsGroupAsTheRuleSays) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<Bytes> packets;
    std::vector<Bytes> expected;
    std::optional<std::uint32_t> reference;
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      if (rng() % 10 == 0) {
        packets.push_back(Bytes(rng() % 6, 0x77));  // too short for a stamp
        continue;
      }
      const std::uint32_t stamp =
          reference && rng() % 4 ? (*reference + rng() % 3200) & 0xFFFFFF : rng() & 0xFFFFFF;
      const auto p = packet(stamp, static_cast<std::uint8_t>(i), rng() % 40);
      packets.push_back(p);
      const bool same =
          reference && (stamp > *reference ? stamp - *reference : *reference - stamp) <= 1500;
      if (same) {
        expected.back().insert(expected.back().end(), p.begin(), p.end());
      } else {
        expected.push_back(p);
        reference = stamp;
      }
    }
    ASSERT_EQ(assemble(packets), expected) << "round " << round;
  }
}

namespace {

const tarn::PackagerConfig kGralion{"gralionv1_evalr2", kStop, kCafe};

struct GralionFixture : ::testing::Test {
  tarn::Runtime rt{2};
  std::pair<tarn::BytesSender, tarn::BytesReceiver> data = tarn::make_channel<Bytes>();
  std::pair<tarn::BytesSender, tarn::BytesReceiver> events = tarn::make_channel<Bytes>();
  std::pair<tarn::BytesSender, tarn::BytesReceiver> answers = tarn::make_channel<Bytes>();
  std::shared_ptr<tarn::PipelineStats> stats = std::make_shared<tarn::PipelineStats>();

  tarn::PackagerChannels channels() const {
    return tarn::PackagerChannels{data.second, events.first, answers.first, stats};
  }
  void send(const Bytes& chunk) { ASSERT_TRUE(data.first.send(chunk)); }
  std::optional<Bytes> next_event() { return events.second.receive_for(3s); }
  std::optional<Bytes> next_answer() { return answers.second.receive_for(3s); }
  void close_data() { auto gone = std::move(data.first); }
};

// The package worker running its packager, as the server does.
struct GralionWorkerFixture : GralionFixture {
  std::optional<tarn::PackageWorker> worker;
  tarn::Task loop;

  void SetUp() override {
    worker.emplace(data.second, events.first, answers.first, stats);
    loop = tarn::Task::spawn(rt.executor(), worker->start());
  }
  void TearDown() override {
    if (!loop.is_finished()) {
      EXPECT_TRUE(asio::co_spawn(rt.executor(), worker->stop(), asio::use_future).get());
    }
    EXPECT_TRUE(loop.join_for(5s));
  }
  void configure(const tarn::PackagerConfig& config = kGralion) {
    auto reply =
        asio::co_spawn(rt.executor(), worker->set_configuration(config), asio::use_future).get();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->has_value());
  }
  void reset() {
    auto reply = asio::co_spawn(rt.executor(), worker->reset(), asio::use_future).get();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->has_value());
  }
};

// The variant's loop on its own, with limits of the test's choosing.
asio::awaitable<void> gralion_task(tarn::PackagerConfig config, tarn::PackagerChannels channels,
                                   tarn::GralionLimits limits) {
  tarn::log::Span span(tarn::log::Level::Info, "tarnserve::workers::packager", "gralion_test");
  co_await tarn::gralion_packager_loop(config, channels, span, limits);
}

}  // namespace

TEST_F(GralionWorkerFixture, PacketsBecomeEventsByStampAndTheLastGoesOutWhenIdle) {
  auto& log = tarn::testing::LogCapture::instance();
  const auto from = log.mark();
  configure();
  const auto a = packet(1000, 0x21), b = packet(1800, 0x22), c = packet(2600, 0x23);
  send(concat({a, b, c}));
  EXPECT_EQ(next_event(), concat({a, b}));
  EXPECT_EQ(next_event(), c);  // no further data: the idle step sends it
  const auto d = packet(5000, 0x31), e = packet(4000, 0x32), f = packet(6400, 0x33);
  send(concat({d, e}));
  send(f);
  EXPECT_EQ(next_event(), concat({d, e, f}));
  EXPECT_TRUE(log.wait_for("SELECTING GRALION PACKAGER", from));
  EXPECT_EQ(stats->events_cut.load(), 3u);  // assembled events, not packets
}

TEST_F(GralionWorkerFixture, AnswersBetweenPacketsGoOutUnloggedAndDoNotSplitTheEvent) {
  auto& log = tarn::testing::LogCapture::instance();
  const auto from = log.mark();
  configure();
  const Bytes answer = concat({Bytes(6, 0x44), kCafe});
  const auto a = packet(1000, 0x21), b = packet(1100, 0x22);
  send(concat({a, answer, b, answer}));
  EXPECT_EQ(next_answer(), answer);
  EXPECT_EQ(next_answer(), answer);
  EXPECT_EQ(next_event(), concat({a, b}));
  EXPECT_EQ(stats->answers_cut.load(), 2u);
  EXPECT_FALSE(log.contains("Answer: ", from));
}

TEST_F(GralionWorkerFixture, TheModelNameSelectsTheVariantExactly) {
  const auto a = packet(1000, 0x21), b = packet(1100, 0x22);
  configure(tarn::PackagerConfig{"gralionv2_eval", kStop, kCafe});
  send(concat({a, b}));
  EXPECT_EQ(next_event(), concat({a, b}));
  configure(tarn::PackagerConfig{"Gralionv2_eval", kStop, kCafe});
  send(concat({a, b}));
  EXPECT_EQ(next_event(), a);
  EXPECT_EQ(next_event(), b);
}

// At the end of the stream the pending event is handed on after the rest has been cut. The
// stream ends before the packager starts, so no idle step can have sent it.
TEST_F(GralionWorkerFixture, ThePendingEventIsSentWhenTheStreamEnds) {
  auto& log = tarn::testing::LogCapture::instance();
  const auto from = log.mark();
  const auto a = packet(1000, 0x21), b = packet(1100, 0x22), c = packet(9000, 0x23);
  send(concat({a, b}));
  send(concat({c, Bytes(5, 0x11)}));
  close_data();
  configure();
  EXPECT_EQ(next_event(), concat({a, b}));
  EXPECT_EQ(next_event(), c);
  EXPECT_TRUE(log.wait_for("Gralion packager stopped", from));
  EXPECT_FALSE(events.second.receive_for(100ms));
}

// An abort at the wait hands on the pending event; the idle step is kept out of the way by
// a long idle limit. The answer behind the packet shows that the pass has taken it.
TEST_F(GralionFixture, AnAbortSendsThePendingEvent) {
  auto task = tarn::Task::spawn(rt.executor(), gralion_task(kGralion, channels(), {.idle = 1h}));
  const auto a = packet(1000, 0x21);
  const Bytes answer = concat({Bytes(6, 0x44), kCafe});
  send(concat({a, answer}));
  EXPECT_EQ(next_answer(), answer);
  EXPECT_FALSE(events.second.receive_for(100ms));
  task.abort();
  EXPECT_TRUE(task.join_for(5s));
  EXPECT_EQ(events.second.try_receive(), a);
}

// Restarts through the worker: the assembled event goes out; the uncut bytes go on into the
// new packager when the stop words stay, and are dropped by a reset.
TEST_F(GralionWorkerFixture, RestartsSendThePendingEventAndOnlyAResetDropsTheUncutBytes) {
  const Bytes answer = concat({Bytes(6, 0x44), kCafe});
  const Bytes partial(30, 0x99);  // no stop word yet: stays in the buffer
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart == 0 ? "SetConfiguration" : "Reset");
    configure();
    const auto a = packet(1000 + 5000 * restart, 0x21);
    send(concat({a, answer, partial}));
    EXPECT_EQ(next_answer(), answer);
    if (restart == 0)
      configure();
    else
      reset();
    EXPECT_EQ(next_event(), a);
    const auto b = packet(50000, 0x22);
    send(b);
    EXPECT_EQ(next_event(), restart == 0 ? concat({partial, b}) : b);
  }
}

TEST_F(GralionFixture, AnOversizedEventIsDroppedCountedAndLogged) {
  auto& log = tarn::testing::LogCapture::instance();
  const auto from = log.mark();
  auto task = tarn::Task::spawn(
      rt.executor(), gralion_task(kGralion, channels(), {.max_event_bytes = 2 * 74, .idle = 1h}));
  // Three packets of one event, then a packet of the next one.
  send(concat({packet(1000), packet(1010), packet(1020), packet(7000, 0x22)}));
  EXPECT_TRUE(eventually([&] { return stats->oversized_events_dropped.load() == 1; }));
  EXPECT_EQ(stats->oversized_event_bytes_dropped.load(), 3u * 74);
  EXPECT_TRUE(log.wait_for("An event assembled from packets exceeds 148 bytes", from));
  // The next event is whole, which ends the episode.
  send(packet(20000, 0x33));
  EXPECT_EQ(next_event(), packet(7000, 0x22));
  EXPECT_TRUE(log.wait_for(
      "Assembled events fit in a chunk file again; 1 events (222 bytes) were dropped", from));
  EXPECT_EQ(stats->events_dropped.load(), 0u);
  close_data();
  EXPECT_EQ(next_event(), packet(20000, 0x33));
  EXPECT_TRUE(task.join_for(5s));
}
