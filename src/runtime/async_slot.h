// A one-shot hand-over of a value to one waiting coroutine, with an optional deadline.
//
// The building block of Channel and of the workers' response matching: a waiter parks its
// completion handler in a slot; whoever has the value delivers it from any thread; the
// deadline timer or a cancellation of the waiting coroutine completes it empty instead.
// Exactly one of the three wins, decided under the slot's mutex, so a value is either
// delivered to the waiter or left with the deliverer, never lost.
//
// Thread safety: `deliver`, `expire` and the cancellation handler may race from any
// threads. The slot is always held by shared_ptr.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace tarn::detail {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

template <class T>
class AsyncSlot : public std::enable_shared_from_this<AsyncSlot<T>> {
 public:
  using Signature = void(boost::system::error_code, std::optional<T>);

  // Parks `handler`; arms the deadline (if any) and hooks the handler's cancellation slot.
  // Call once, right after construction.
  template <class Handler>
  void arm(Handler handler, const asio::any_io_executor& io_executor,
           std::optional<SteadyTime> deadline) {
    std::lock_guard lock(mutex_);
    auto cancel_slot = asio::get_associated_cancellation_slot(handler);
    handler_ = std::make_unique<ParkedHandler<Handler>>(std::move(handler), io_executor);
    if (deadline) {
      timer_.emplace(io_executor, *deadline);
      timer_->async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->finish({}, std::nullopt);
      });
    }
    if (cancel_slot.is_connected()) {
      std::weak_ptr<AsyncSlot> weak = this->shared_from_this();
      cancel_slot.assign([weak](asio::cancellation_type) {
        if (auto self = weak.lock()) self->finish(asio::error::operation_aborted, std::nullopt);
      });
    }
  }

  // Hands `value` over. False (and `value` untouched) when the slot already completed.
  bool deliver(T& value) {
    std::unique_lock lock(mutex_);
    if (done_) return false;
    done_ = true;
    complete_locked(std::move(lock), {}, std::optional<T>(std::move(value)));
    return true;
  }

  // Completes empty, as on the deadline (for example when the source closed).
  void expire() { finish({}, std::nullopt); }

  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  void finish(boost::system::error_code ec, std::optional<T> value) {
    std::unique_lock lock(mutex_);
    if (done_) return;
    done_ = true;
    complete_locked(std::move(lock), ec, std::move(value));
  }

  // A parked completion handler with its associated executor, behind one virtual call.
  struct Parked {
    virtual ~Parked() = default;
    virtual void post(boost::system::error_code ec, std::optional<T> value) = 0;
  };
  template <class Handler>
  struct ParkedHandler final : Parked {
    ParkedHandler(Handler h, const asio::any_io_executor& io)
        : handler(std::move(h)), executor(asio::get_associated_executor(handler, io)) {}
    void post(boost::system::error_code ec, std::optional<T> value) override {
      // Never run the waiter inline on the deliverer's stack: it may hold other locks. The
      // handler resumes on its own executor (for a coroutine, the coroutine's).
      asio::post(executor, [h = std::move(handler), ec, v = std::move(value)]() mutable {
        std::move(h)(ec, std::move(v));
      });
    }
    Handler handler;
    asio::associated_executor_t<Handler, asio::any_io_executor> executor;
  };

  void complete_locked(std::unique_lock<std::mutex> lock, boost::system::error_code ec,
                       std::optional<T> value) {
    if (timer_) timer_->cancel();
    auto handler = std::move(handler_);
    lock.unlock();
    handler->post(ec, std::move(value));
  }

  mutable std::mutex mutex_;
  bool done_ = false;
  std::unique_ptr<Parked> handler_;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace tarn::detail
