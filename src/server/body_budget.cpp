/*
 * Counts bytes against a fixed limit and lets coroutines wait for room. reserve and grow_to both
 * go through take, which tries try_take first and otherwise parks on a timer listed in waiters_.
 * give_back, reached through a Reservation's release, lowers the count and cancels those timers so
 * that each waiter tries again. The count and the list share one mutex, which is not held across a
 * suspension.
 */
#include "server/body_budget.h"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn {

namespace asio = boost::asio;

std::shared_ptr<BodyBudget> BodyBudget::create(std::uint64_t limit,
                                               std::chrono::milliseconds wait) {
  return std::shared_ptr<BodyBudget>(new BodyBudget(limit, wait));
}

std::uint64_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

bool BodyBudget::try_take(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Subtracting avoids the overflow that in_use_ + bytes could hit. With a limit of 100 and 70 in
  // use, 30 fits and 31 does not.
  if (bytes > limit_ - in_use_) return false;
  in_use_ += bytes;
  return true;
}

void BodyBudget::give_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
    woken.assign(waiters_.begin(), waiters_.end());
  }
  // Each waiter's timer lives on its own strand; cancelling it there is the wake-up.
  for (auto& w : woken) {
    asio::post(w.executor, [timer = w.timer] {
      if (auto t = timer.lock()) t->cancel();
    });
  }
}

asio::awaitable<bool> BodyBudget::take(std::uint64_t bytes) {
  if (try_take(bytes)) co_return true;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  std::list<Waiter>::iterator entry;
  {
    std::lock_guard lock(mutex_);
    entry = waiters_.insert(waiters_.end(), Waiter{executor, timer});
  }
  // Unlists the waiter on every way out, including an exception or a destroyed frame. List
  // iterators stay valid while other waiters come and go.
  struct Leave {
    BodyBudget& budget;
    std::list<Waiter>::iterator entry;
    ~Leave() {
      std::lock_guard lock(budget.mutex_);
      budget.waiters_.erase(entry);
    }
  } leave{*this, entry};
  // Registered before looking again: a release from now on wakes this wait. Its wake-up
  // runs on this executor, after the wait below has begun, so none is lost.
  for (;;) {
    if (try_take(bytes)) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    // The deadline is fixed before the loop, so wake-ups never extend the wait: woken after 1500
    // of 2000 ms, 500 remain.
    timer->expires_at(deadline);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // expired or woken: either way look again
    // A wake-up and a cancelled coroutine both end the wait with an aborted timer; only this state
    // tells them apart.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

asio::awaitable<BodyBudget::Outcome> BodyBudget::reserve(std::uint64_t bytes) {
  auto self = shared_from_this();
  Outcome outcome;
  const bool taken = co_await take(bytes);
  if (taken) {
    outcome.reservation = Reservation(self, bytes);
  } else {
    outcome.refused = true;
  }
  co_return outcome;
}

BodyBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Reservation& BodyBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BodyBudget::Reservation::~Reservation() { release(); }

void BodyBudget::Reservation::release() {
  // Zeroing bytes_ makes a second release harmless, and keeping budget_ lets grow_to be used
  // afterwards.
  if (budget_) budget_->give_back(std::exchange(bytes_, 0));
}

asio::awaitable<bool> BodyBudget::Reservation::grow_to(std::uint64_t total) {
  if (!budget_ || total <= bytes_) co_return budget_ != nullptr;
  // Only the difference is taken: growing from 100 to 150 asks for 50, while the 100 stay held
  // during the wait.
  const bool taken = co_await budget_->take(total - bytes_);
  if (taken) bytes_ = total;
  co_return taken;
}

}  // namespace tarn
