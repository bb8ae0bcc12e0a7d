// FIFO channel with many senders and many receivers, unbounded or bounded.
//
// `make_channel<T>()` returns the first Sender and Receiver of an unbounded channel;
// `make_bounded_channel<T>(limit, cost)` those of one whose queued messages may cost at most
// `limit` together (cost of a byte vector: its size, unless another function is given). Both
// ends can be copied freely and all copies share one queue. A message goes to exactly one
// receiver. Sending never blocks: `try_send` says whether the message was Sent, refused
// because the bound leaves no room for it (Full) or because no receiver is left (Closed); in
// the last two cases the value stays with the caller. A message handed straight to a waiting
// receiver, or sent into an empty queue, is never refused for its cost, so one message larger
// than the bound still gets through; nor is one that costs nothing (a marker in the stream). `send`
// is `try_send` that drops a refused value; on an unbounded channel it fails only when Closed. The
// channel is closed for receivers once every Sender copy is gone (they drain what is queued, then
// get nullopt) and closed for senders once every Receiver copy is gone.
//
// Receiving: `receive()` / `receive_until(deadline)` for coroutines (cancellable; a
// cancelled receive takes nothing off the queue), `receive_for(timeout)` for plain threads,
// `try_receive` / `try_receive_all` without waiting. No receive polls. Messages are numbered
// from 1 in the order they were sent (`sent_count` is the number of the last one):
// `try_receive_through(out, n)` takes only those up to number n, so a receiver can stop
// exactly at a point in the stream that another thread marked by reading `sent_count`. A thread
// that waits for messages and for some other condition takes a `wake_ticket()` before it looks at
// the condition and passes it to `receive_for`; whoever changes the condition then calls
// `wake_blocked()`, which ends that wait early.
//
// Thread safety: every member of Sender and Receiver may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async_slot.h"

namespace tarn {

enum class SendResult { Sent, Full, Closed };

// What one queued message counts against a channel's bound.
template <class T>
using ChannelCost = std::size_t (*)(const T&);

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;  // for blocking receivers
  std::deque<T> queue;
  std::deque<std::shared_ptr<AsyncSlot<T>>> waiters;  // async receivers, oldest first
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::uint64_t wakeups = 0;  // calls of `wake_blocked` so far
  // Bound: none on an unbounded channel, which then keeps no account of cost.
  ChannelCost<T> cost = nullptr;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  std::size_t queued_cost = 0;
  std::uint64_t sent = 0;   // messages accepted so far (queued or handed over)
  std::uint64_t taken = 0;  // messages that left the queue so far (received or discarded)

  // Drops waiters that completed by deadline or cancellation.
  void prune_locked() {
    std::erase_if(waiters, [](const auto& w) { return w->done(); });
  }

  void push_locked(T&& value) {
    if (cost) queued_cost += cost(value);
    queue.push_back(std::move(value));
    ++sent;
  }

  std::optional<T> pop_locked() {
    if (queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue.front()));
    queue.pop_front();
    if (cost) queued_cost -= cost(*v);
    ++taken;
    return v;
  }

  void clear_locked() {
    taken += queue.size();
    queue.clear();
    queued_cost = 0;
  }
};

template <class T>
std::size_t size_cost(const T& value) {
  return value.size();
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`, or hands it straight to a waiting receiver. Unless Sent, `value` is
  // left as it was.
  SendResult try_send(T& value) const {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.receivers == 0) return SendResult::Closed;
    while (!s.waiters.empty()) {
      auto waiter = std::move(s.waiters.front());
      s.waiters.pop_front();
      if (waiter->deliver(value)) {
        ++s.sent;
        ++s.taken;
        return SendResult::Sent;
      }
    }
    if (s.cost && !s.queue.empty()) {
      const std::size_t c = s.cost(value);
      if (c != 0 && (s.queued_cost > s.limit || c > s.limit - s.queued_cost))
        return SendResult::Full;
    }
    s.push_locked(std::move(value));
    lock.unlock();
    s.ready.notify_one();
    return SendResult::Sent;
  }
  SendResult try_send(T&& value) const { return try_send(value); }

  // False when the value was refused (Full or Closed); it is then dropped.
  bool send(T value) const { return try_send(value) == SendResult::Sent; }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers == 0;
  }

  // The cost the bound still lets queue now (the most a size_t holds on an unbounded channel).
  std::size_t room() const {
    std::lock_guard lock(state_->mutex);
    const auto& s = *state_;
    if (!s.cost) return std::numeric_limits<std::size_t>::max();
    return s.queued_cost >= s.limit ? 0 : s.limit - s.queued_cost;
  }
  // What `value` would cost against the bound (0 on an unbounded channel).
  std::size_t cost_of(const T& value) const {
    const auto cost = state_->cost;  // set at creation, never changed
    return cost ? cost(value) : 0;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(std::size_t, ChannelCost<U>);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (--s.senders > 0) return;
    // Last sender gone: wake everyone so they see the end of the stream.
    auto waiters = std::move(s.waiters);
    s.waiters.clear();
    lock.unlock();
    for (auto& w : waiters) w->expire();
    s.ready.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  using Clock = std::chrono::steady_clock;

  Receiver(const Receiver& other) : state_(other.state_) { attach(); }
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { detach(); }

  // Next message; nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() const { return wait(std::nullopt); }

  // Next message; nullopt when `deadline` passes first or the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive_until(Clock::time_point deadline) const {
    return wait(deadline);
  }

  // Blocking form for plain threads (never call it on a runtime thread). With a ticket, it
  // also returns (nullopt unless something is queued) once `wake_blocked` has been called
  // since the ticket was taken.
  std::optional<T> receive_for(Clock::duration timeout,
                               std::optional<std::uint64_t> ticket = std::nullopt) const {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.ready.wait_for(lock, timeout, [&] {
      return !s.queue.empty() || s.senders == 0 || (ticket && s.wakeups != *ticket);
    });
    return s.pop_locked();
  }

  std::uint64_t wake_ticket() const {
    std::lock_guard lock(state_->mutex);
    return state_->wakeups;
  }

  // Ends every blocking `receive_for` whose ticket was taken before this call.
  void wake_blocked() const {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->wakeups;
    }
    state_->ready.notify_all();
  }

  std::optional<T> try_receive() const {
    std::lock_guard lock(state_->mutex);
    return state_->pop_locked();
  }

  // Moves everything queued now into `out` (appending); returns how many.
  std::size_t try_receive_all(std::vector<T>& out) const {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    std::size_t n = s.queue.size();
    for (auto& v : s.queue) out.push_back(std::move(v));
    s.clear_locked();
    return n;
  }

  // Moves the queued messages numbered up to `through` into `out` (appending); returns how many.
  std::size_t try_receive_through(std::vector<T>& out, std::uint64_t through) const {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    std::size_t n = 0;
    while (s.taken < through && !s.queue.empty()) {
      out.push_back(std::move(*s.pop_locked()));
      ++n;
    }
    return n;
  }

  // The number of the last message sent so far (0 before the first), and how many have left
  // the queue.
  std::uint64_t sent_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
  }
  std::uint64_t taken_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->taken;
  }

  // Blocking wait for plain threads that takes nothing: true once a message is queued, false
  // after `timeout`, when the channel is closed, or (with a ticket) after `wake_blocked`.
  bool wait_queued_for(Clock::duration timeout,
                       std::optional<std::uint64_t> ticket = std::nullopt) const {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.ready.wait_for(lock, timeout, [&] {
      return !s.queue.empty() || s.senders == 0 || (ticket && s.wakeups != *ticket);
    });
    return !s.queue.empty();
  }

  // Messages queued now, and their cost against the bound (0 on an unbounded channel).
  std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  std::size_t queued_cost() const {
    std::lock_guard lock(state_->mutex);
    return state_->queued_cost;
  }

  // True once every sender is gone (messages may still be queued).
  bool senders_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(std::size_t, ChannelCost<U>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->receivers == 0) state_->clear_locked();
  }

  // Parks a receiver for the next message. Completes at once when something is queued or
  // the channel is closed, so the caller needs no fast path of its own.
  struct Initiation {
    std::shared_ptr<detail::ChannelState<T>> state;
    boost::asio::any_io_executor io;
    std::optional<Clock::time_point> deadline;

    template <class Handler>
    void operator()(Handler handler) const {
      auto slot = std::make_shared<detail::AsyncSlot<T>>();
      std::unique_lock lock(state->mutex);
      state->prune_locked();
      if (!state->queue.empty() || state->senders == 0) {
        std::optional<T> v = state->pop_locked();
        lock.unlock();
        slot->arm(std::move(handler), io, std::nullopt);
        if (v) {
          slot->deliver(*v);
        } else {
          slot->expire();
        }
        return;
      }
      slot->arm(std::move(handler), io, deadline);
      state->waiters.push_back(std::move(slot));
    }
  };

  boost::asio::awaitable<std::optional<T>> wait(std::optional<Clock::time_point> deadline) const {
    namespace asio = boost::asio;
    if (auto v = try_receive()) co_return v;
    // Keep co_await out of initialisers and temporaries: g++ 12 destroys some of them twice.
    auto io = co_await asio::this_coro::executor;
    Initiation init{state_, io, deadline};
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                typename detail::AsyncSlot<T>::Signature>(
        std::move(init), asio::use_awaitable);
    co_return result;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(
    std::size_t limit, ChannelCost<T> cost = &detail::size_cost<T>) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->cost = cost;
  state->limit = limit;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tarn
