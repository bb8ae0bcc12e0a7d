// The shared budget of request bodies: reservations within it are granted at once, one that
// does not fit waits and is refused after the wait, a release wakes a waiter before its wait
// is over, and a growing reservation takes only what is free.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"
#include "server/body_budget.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tarn::BodyBudget;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
std::future<T> spawn(tarn::Runtime& rt, asio::awaitable<T> body) {
  return asio::co_spawn(asio::make_strand(rt.executor()), std::move(body), asio::use_future);
}

asio::awaitable<BodyBudget::Outcome> reserve(std::shared_ptr<BodyBudget> budget, std::uint64_t n) {
  auto outcome = co_await budget->reserve(n);
  co_return outcome;
}

TEST(BodyBudget, GrantsWithinTheLimitAndRefusesAfterTheWait) {
  tarn::Runtime rt(2);
  auto budget = BodyBudget::create(100, 200ms);
  auto first = spawn(rt, reserve(budget, 60)).get();
  ASSERT_FALSE(first.refused);
  EXPECT_EQ(first.reservation.bytes(), 60u);
  auto second = spawn(rt, reserve(budget, 40)).get();
  ASSERT_FALSE(second.refused);
  EXPECT_EQ(budget->in_use(), 100u);

  const auto start = Clock::now();
  auto third = spawn(rt, reserve(budget, 1)).get();
  EXPECT_TRUE(third.refused);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(budget->in_use(), 100u);
  // Larger than the whole budget: never fits.
  EXPECT_TRUE(spawn(rt, reserve(budget, 101)).get().refused);

  second.reservation.release();
  first = {};  // destroying the holder gives its bytes back
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(BodyBudget, AReleaseWakesAWaiterBeforeItsWaitIsOver) {
  tarn::Runtime rt(2);
  auto budget = BodyBudget::create(100, 10s);
  auto held = spawn(rt, reserve(budget, 80)).get();
  const auto start = Clock::now();
  auto waiting = spawn(rt, reserve(budget, 50));
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  held.reservation.release();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto granted = waiting.get();
  EXPECT_FALSE(granted.refused);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(budget->in_use(), 50u);
}

TEST(BodyBudget, AGrowingReservationTakesOnlyWhatIsFree) {
  tarn::Runtime rt(2);
  auto budget = BodyBudget::create(100, 100ms);
  auto chunked = spawn(rt, reserve(budget, 10)).get();
  auto other = spawn(rt, reserve(budget, 50)).get();
  auto grow = [](BodyBudget::Reservation& r, std::uint64_t total) -> asio::awaitable<bool> {
    const bool grown = co_await r.grow_to(total);
    co_return grown;
  };
  EXPECT_TRUE(spawn(rt, grow(chunked.reservation, 50)).get());
  EXPECT_EQ(budget->in_use(), 100u);
  EXPECT_FALSE(spawn(rt, grow(chunked.reservation, 51)).get());
  EXPECT_EQ(chunked.reservation.bytes(), 50u);
  other.reservation.release();
  EXPECT_TRUE(spawn(rt, grow(chunked.reservation, 100)).get());
  chunked.reservation.release();
  EXPECT_EQ(budget->in_use(), 0u);
}

}  // namespace
