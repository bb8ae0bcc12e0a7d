// Register reads: command ids and keys, the bounded store, waiting for an answer (woken by
// its arrival, bounded by the deadline), and the answer worker's reads against a stand-in
// board.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"
#include "workers/answer_worker.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tarn::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T run_on(tarn::Runtime& rt, asio::awaitable<T> body) {
  return asio::co_spawn(rt.executor(), std::move(body), asio::use_future).get();
}

Bytes answer_for(std::uint16_t id, std::uint8_t payload = 0x42) {
  return Bytes{0xAD,
               0x00,
               0x00,
               0x00,
               static_cast<std::uint8_t>(id >> 8),
               static_cast<std::uint8_t>(id & 0xFF),
               payload,
               0xCA,
               0xFE};
}

}  // namespace

TEST(AnswerKeys, CommandsAndAnswersCarryIdsOnlyWithTheMarkerAndLength) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint16_t answer_key;
    std::uint16_t command_key;
  };
  const std::vector<Case> cases{
      {"answer with id", {0xAD, 0, 0, 0, 0x12, 0x34}, 0x1234, 0},
      {"five-byte answer", {0xAD, 0, 0, 0, 0x12}, 0, 0},
      {"command with id", {0xAD, 0, 0xBE, 0xEF}, 0, 0xBEEF},
      {"three-byte command", {0xAD, 0, 0xBE}, 0, 0},
      {"other first byte", {0xAC, 0, 0x12, 0x34, 0x56, 0x78}, 0, 0},
      {"empty", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tarn::answer_key(c.bytes), c.answer_key);
    EXPECT_EQ(tarn::command_key(c.bytes), c.command_key);
  }
  Bytes read{0xAD, 0x01, 0x00, 0x00, 0x07};
  EXPECT_EQ(tarn::stamp_command(read, 0xA1B2), 0xA1B2);
  EXPECT_EQ(read, (Bytes{0xAD, 0x01, 0xA1, 0xB2, 0x07}));
  Bytes short_read{0xAD, 0x01, 0x02};
  EXPECT_EQ(tarn::stamp_command(short_read, 0xA1B2), 0);
  EXPECT_EQ(short_read, (Bytes{0xAD, 0x01, 0x02}));
}

TEST(AnswerKeys, CommandIdsWrapAroundWithoutZero) {
  std::uint16_t previous = tarn::next_command_id();
  bool wrapped = false;
  for (int i = 0; i < 70000; ++i) {
    const std::uint16_t id = tarn::next_command_id();
    ASSERT_NE(id, 0);
    if (id < previous) {
      EXPECT_EQ(previous, 65535);
      EXPECT_EQ(id, 1);
      wrapped = true;
    } else {
      EXPECT_EQ(id, previous + 1);
    }
    previous = id;
  }
  EXPECT_TRUE(wrapped);
}

TEST(BoundedHashMap, EvictsInInsertionOrderAndReinsertionRenews) {
  tarn::BoundedHashMap map(128);
  for (std::uint16_t k = 1; k <= 129; ++k) map.insert(k, Bytes{static_cast<std::uint8_t>(k)});
  EXPECT_EQ(map.size(), 128u);
  EXPECT_FALSE(map.contains(1));
  for (std::uint16_t k = 2; k <= 129; ++k) EXPECT_TRUE(map.contains(k)) << k;

  // Key 2 is the oldest; re-inserting it replaces its answer and makes it the newest, so
  // key 3 goes next.
  map.insert(2, Bytes{0xEE});
  EXPECT_EQ(map.keys_newest_first().front(), 2);
  map.insert(500, Bytes{});
  EXPECT_FALSE(map.contains(3));
  EXPECT_TRUE(map.contains(2));
  EXPECT_EQ(map.remove(2), Bytes{0xEE});
  EXPECT_EQ(map.remove(2), std::nullopt);
  EXPECT_EQ(map.size(), 127u);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
}

TEST(Answers, AWaitingReadIsHandedItsAnswerWhenItArrives) {
  tarn::Runtime rt(2);
  auto answers = tarn::Answers::create(128);
  // A long deadline: only a wake-up on arrival returns the answer.
  auto waiting = asio::co_spawn(rt.executor(), answers->wait_answer(0x0102, Clock::now() + 30s),
                                asio::use_future);
  std::this_thread::sleep_for(20ms);
  answers->insert(answer_for(0x0999));  // another key: stored, the read keeps waiting
  answers->insert(answer_for(0x0102));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), answer_for(0x0102));
  EXPECT_FALSE(answers->contains(0x0102));
  EXPECT_TRUE(answers->contains(0x0999));
}

TEST(Answers, DeadlineClearAndCompetingReadsOfOneKey) {
  tarn::Runtime rt(2);
  auto answers = tarn::Answers::create(128);
  // Present before the wait: taken at once.
  answers->insert(answer_for(7));
  EXPECT_EQ(run_on(rt, answers->wait_answer(7, Clock::now() + 1s)), answer_for(7));

  // Nothing arrives: nullopt at the deadline; an answer arriving later is kept.
  EXPECT_EQ(run_on(rt, answers->wait_answer(8, Clock::now() + 50ms)), std::nullopt);
  answers->insert(answer_for(8));
  EXPECT_TRUE(answers->contains(8));

  // Clearing empties the store but a waiting read goes on waiting for a new answer.
  auto waiting =
      asio::co_spawn(rt.executor(), answers->wait_answer(9, Clock::now() + 30s), asio::use_future);
  std::this_thread::sleep_for(20ms);
  answers->clear();
  EXPECT_EQ(answers->size(), 0u);
  answers->insert(answer_for(9));
  EXPECT_EQ(waiting.get(), answer_for(9));

  // Two reads of one key: the first to wait gets the answer; the other times out and the
  // store does not keep a copy.
  auto first =
      asio::co_spawn(rt.executor(), answers->wait_answer(0, Clock::now() + 10s), asio::use_future);
  std::this_thread::sleep_for(20ms);
  auto second = asio::co_spawn(rt.executor(), answers->wait_answer(0, Clock::now() + 200ms),
                               asio::use_future);
  std::this_thread::sleep_for(20ms);
  answers->insert(Bytes{0x01, 0xCA, 0xFE});
  EXPECT_EQ(first.get(), (Bytes{0x01, 0xCA, 0xFE}));
  EXPECT_EQ(second.get(), std::nullopt);
  EXPECT_FALSE(answers->contains(0));
}

namespace {

// A stand-in board: records the commands written and answers each command that carries an
// id through the answers channel, as the packager would. Commands listed in `refuse` (by
// position) are not taken; those in `silent` get no answer.
struct FakeBoard {
  explicit FakeBoard(tarn::BytesSender tx) : answers_tx(std::move(tx)) {}
  tarn::BytesSender answers_tx;
  std::vector<std::size_t> refuse;
  std::vector<std::size_t> silent;
  std::mutex mutex;
  std::vector<Bytes> written;

  tarn::CommandWriter writer() {
    return [this](const Bytes& command) { return write(command); };
  }

 private:
  asio::awaitable<bool> write(Bytes command) {
    std::size_t index;
    {
      std::lock_guard lock(mutex);
      index = written.size();
      written.push_back(command);
    }
    auto listed = [&](const std::vector<std::size_t>& v) {
      return std::find(v.begin(), v.end(), index) != v.end();
    };
    if (listed(refuse)) co_return false;
    if (!listed(silent))
      answers_tx.send(answer_for(tarn::command_key(command), static_cast<std::uint8_t>(index)));
    co_return true;
  }
};

struct AnswerWorkerFixture : ::testing::Test {
  tarn::Runtime rt{2};
  std::pair<tarn::BytesSender, tarn::BytesReceiver> channel = tarn::make_channel<Bytes>();
  tarn::AnswerWorker worker{channel.second, 128};
  FakeBoard board{channel.first};

  void SetUp() override { run_on(rt, worker.start()); }
};

Bytes read_command() { return Bytes{0xAD, 0x05, 0x00, 0x00}; }

}  // namespace

TEST_F(AnswerWorkerFixture, ReadAllStampsIdsInCommandOrderAndReturnsAnswersInThatOrder) {
  auto results = run_on(
      rt, worker.read_all(board.writer(), {read_command(), read_command(), read_command()}, 2s));
  ASSERT_EQ(results.size(), 3u);
  ASSERT_EQ(board.written.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::uint16_t id = tarn::command_key(board.written[i]);
    EXPECT_NE(id, 0);
    if (i > 0) {
      EXPECT_EQ(id, static_cast<std::uint16_t>(tarn::command_key(board.written[i - 1]) + 1));
    }
    ASSERT_TRUE(results[i].has_value());
    EXPECT_EQ(*results[i], answer_for(id, static_cast<std::uint8_t>(i)));
  }
}

TEST_F(AnswerWorkerFixture, FailuresArePerCommandAndReadsWaitTogether) {
  board.refuse = {1};
  board.silent = {2, 3, 4};
  std::vector<Bytes> commands(5, read_command());
  const auto limit = 300ms;
  const auto t0 = Clock::now();
  auto results = run_on(rt, worker.read_all(board.writer(), commands, limit));
  const auto took = Clock::now() - t0;
  ASSERT_EQ(results.size(), 5u);
  EXPECT_TRUE(results[0].has_value());
  EXPECT_EQ(results[1], tl::unexpected(tarn::AnswerWorkerError::SendFailed));
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(results[i], tl::unexpected(tarn::AnswerWorkerError::ReceiveTimeout)) << i;
  }
  // Three silent reads waiting one after another would take three limits.
  EXPECT_GE(took, limit);
  EXPECT_LT(took, 2 * limit);
}

TEST_F(AnswerWorkerFixture, AStaleAnswerUnderTheNewKeyIsNotTaken) {
  board.silent = {0};
  const std::uint16_t next = static_cast<std::uint16_t>(tarn::next_command_id() + 1);
  worker.answers()->insert(answer_for(next));
  auto result = run_on(rt, worker.read_with_timeout(board.writer(), read_command(), 100ms));
  ASSERT_EQ(board.written.size(), 1u);
  ASSERT_EQ(tarn::command_key(board.written[0]), next);
  EXPECT_EQ(result, tl::unexpected(tarn::AnswerWorkerError::ReceiveTimeout));
}

TEST_F(AnswerWorkerFixture, ACommandWithoutIdIsSentUnchangedAndTakesAnAnswerWithoutId) {
  const Bytes command{0xAD, 0x01, 0x02};
  auto pending = asio::co_spawn(
      rt.executor(), worker.read_with_timeout(board.writer(), command, 2s), asio::use_future);
  // The stand-in answered with key 0 (bytes 4-5 are zero).
  auto result = pending.get();
  ASSERT_EQ(board.written.size(), 1u);
  EXPECT_EQ(board.written[0], command);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(tarn::answer_key(*result), 0);
}

TEST_F(AnswerWorkerFixture, ResetEmptiesTheStore) {
  board.answers_tx.send(answer_for(0x4242));
  for (int i = 0; i < 200 && !worker.answers()->contains(0x4242); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(worker.answers()->contains(0x4242));
  worker.reset();
  EXPECT_EQ(worker.answers()->size(), 0u);
}
