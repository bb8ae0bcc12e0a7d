// A value that is costly to compute (it blocks), computed on a BlockingPool at most once at
// a time and shared by every caller while it is younger than `max_age`.
//
// `get` answers at once with the value when it is fresh enough. Otherwise the caller waits
// for a computation: the first stale caller starts one, every caller that arrives while it
// runs waits for the same one, and all of them get its result. Age is counted from the end
// of the computation that produced the value. A computation that throws gives every waiter
// nullopt and leaves no value behind, so the next caller tries again.
//
// Thread safety: `get` may be awaited from any number of coroutines on any threads at once.
// The object must outlive the computations it started (hold it by shared_ptr).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async_slot.h"
#include "runtime/blocking_pool.h"

namespace tarn {

template <class T>
class SharedRefresh : public std::enable_shared_from_this<SharedRefresh<T>> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<SharedRefresh> create(Clock::duration max_age,
                                               std::function<T()> compute) {
    return std::shared_ptr<SharedRefresh>(new SharedRefresh(max_age, std::move(compute)));
  }

  // The shared value, or nullopt when the computation it waited for failed (or the waiting
  // coroutine was cancelled).
  boost::asio::awaitable<std::optional<T>> get(BlockingPool& pool) {
    namespace asio = boost::asio;
    {
      std::lock_guard lock(mutex_);
      if (value_ && Clock::now() - computed_at_ < max_age_) co_return *value_;
    }
    auto io = co_await asio::this_coro::executor;
    auto self = this->shared_from_this();
    auto initiation = [self, io, &pool](auto handler) {
      auto slot = std::make_shared<detail::AsyncSlot<T>>();
      slot->arm(std::move(handler), io, std::nullopt);
      std::unique_lock lock(self->mutex_);
      if (self->value_ && Clock::now() - self->computed_at_ < self->max_age_) {
        T copy = *self->value_;
        lock.unlock();
        slot->deliver(copy);
        return;
      }
      self->waiters_.push_back(std::move(slot));
      if (self->running_) return;
      self->running_ = true;
      lock.unlock();
      pool.post([self] { self->compute_and_deliver(); });
    };
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                typename detail::AsyncSlot<T>::Signature>(
        std::move(initiation), asio::use_awaitable);
    co_return result;
  }

 private:
  SharedRefresh(Clock::duration max_age, std::function<T()> compute)
      : max_age_(max_age), compute_(std::move(compute)) {}

  void compute_and_deliver() {
    std::optional<T> fresh;
    try {
      fresh.emplace(compute_());
    } catch (...) {
    }
    std::vector<std::shared_ptr<detail::AsyncSlot<T>>> waiters;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      waiters.swap(waiters_);
      if (fresh) {
        value_ = *fresh;
        computed_at_ = Clock::now();
      } else {
        value_.reset();
      }
    }
    for (auto& waiter : waiters) {
      if (fresh) {
        T copy = *fresh;
        waiter->deliver(copy);
      } else {
        waiter->expire();
      }
    }
  }

  const Clock::duration max_age_;
  const std::function<T()> compute_;

  std::mutex mutex_;
  std::optional<T> value_;
  Clock::time_point computed_at_{};
  bool running_ = false;
  std::vector<std::shared_ptr<detail::AsyncSlot<T>>> waiters_;
};

}  // namespace tarn
