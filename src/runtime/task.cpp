#include "runtime/task.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/async_slot.h"

namespace tarn {

namespace asio = boost::asio;

namespace detail {

struct TaskState {
  explicit TaskState(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

  // Released when the task finishes: a strand must not outlive its io_context, and a Task
  // handle may.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  asio::cancellation_signal signal;  // touched only on `strand`

  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::exception_ptr failure;
  std::vector<std::shared_ptr<AsyncSlot<bool>>> waiters;

  void finish(std::exception_ptr e) {
    std::unique_lock lock(mutex);
    if (finished) return;
    finished = true;
    failure = e;
    // Finishing runs on the task's strand or during the io_context's teardown, so the
    // signal may be touched here. Its handler holds the strand too.
    signal.slot().clear();
    auto released = std::move(strand);
    strand.reset();
    auto ws = std::move(waiters);
    waiters.clear();
    lock.unlock();
    finished_cv.notify_all();
    for (auto& w : ws) {
      bool v = true;
      w->deliver(v);
    }
  }
};

namespace {

// Marks the task finished when the completion handler is destroyed, whether or not it
// ran: a runtime torn down with the task pending destroys the handler without calling it.
struct FinishGuard {
  FinishGuard() = default;
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;
  std::shared_ptr<TaskState> state;
  ~FinishGuard() {
    if (state) state->finish(nullptr);
  }
};

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace
}  // namespace detail

Task Task::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  Task task;
  task.state_ = std::make_shared<detail::TaskState>(executor);
  auto guard = std::make_shared<detail::FinishGuard>();
  guard->state = task.state_;
  auto& state = *task.state_;
  asio::co_spawn(*state.strand, std::move(body),
                 asio::bind_cancellation_slot(state.signal.slot(), [guard](std::exception_ptr e) {
                   auto st = guard->state;
                   st->finish(e && !detail::is_cancellation(e) ? e : nullptr);
                 }));
  return task;
}

void Task::abort() const {
  if (!state_) return;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) return;
    strand = state_->strand;
  }
  // The signal is not thread-safe: emit it on the strand the body runs on.
  asio::dispatch(*strand,
                 [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool Task::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

void Task::join() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->finished_cv.wait(lock, [&] { return state_->finished; });
}

bool Task::join_for(std::chrono::steady_clock::duration timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->finished_cv.wait_for(lock, timeout, [&] { return state_->finished; });
}

asio::awaitable<void> Task::wait() const {
  if (!state_) co_return;
  auto state = state_;
  auto io = co_await asio::this_coro::executor;
  auto initiation = [state, io](auto handler) {
    auto slot = std::make_shared<detail::AsyncSlot<bool>>();
    slot->arm(std::move(handler), io, std::nullopt);
    std::unique_lock lock(state->mutex);
    if (state->finished) {
      lock.unlock();
      bool v = true;
      slot->deliver(v);
      return;
    }
    state->waiters.push_back(std::move(slot));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), detail::AsyncSlot<bool>::Signature>(
      std::move(initiation), asio::use_awaitable);
}

std::exception_ptr Task::failure() const {
  if (!state_) return nullptr;
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

asio::awaitable<void> join_all(std::vector<asio::awaitable<void>> bodies) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<Task> tasks;
  tasks.reserve(bodies.size());
  for (auto& body : bodies) tasks.push_back(Task::spawn(executor, std::move(body)));
  try {
    for (const auto& task : tasks) co_await task.wait();
  } catch (...) {
    for (const auto& task : tasks) task.abort();
    throw;
  }
  for (const auto& task : tasks)
    if (auto failure = task.failure()) std::rethrow_exception(failure);
}

}  // namespace tarn
