// A spawned coroutine that its owner can abort and wait for.
//
// `Task::spawn` runs the body on its own strand with a cancellation slot. `abort()` emits
// terminal cancellation on that strand: the body stops at its next waiting point (the
// awaited operation completes with operation_aborted and the body unwinds). The task
// counts as finished when the body has returned or thrown, or when its frame was destroyed
// without finishing (the runtime was destroyed first), so `join` never hangs on a dead
// runtime. An exception that escapes the body other than cancellation is kept and can be
// read with `failure()`.
//
// Thread safety: all members may be called from any thread; copies share one task.
// `join` blocks the calling thread and must not be called from the task's own runtime
// threads; coroutines use `wait` instead.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarn {

namespace detail {
struct TaskState;
}

class Task {
 public:
  Task() = default;

  static Task spawn(const boost::asio::any_io_executor& executor,
                    boost::asio::awaitable<void> body);

  // Requests terminal cancellation; no effect on an empty or finished task.
  void abort() const;
  bool is_finished() const;
  // Blocks until finished. Returns at once for an empty task.
  void join() const;
  // Like join, with a time limit; true when finished.
  bool join_for(std::chrono::steady_clock::duration timeout) const;
  // Completes when the task has finished (at once for an empty task).
  boost::asio::awaitable<void> wait() const;
  // The exception that ended the body, if it was not a cancellation.
  std::exception_ptr failure() const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Runs `bodies` side by side as tasks on the calling coroutine's executor and completes when
// every one has finished. If the caller is cancelled while waiting, the bodies still running
// are aborted and the cancellation is passed on at once. The first body (in list order) that
// ended with an exception other than cancellation has it rethrown here.
//
// Unlike asio's parallel groups this keeps every body in a `Task` of its own, so nothing of
// the join is touched from two threads of a multi-threaded runtime.
boost::asio::awaitable<void> join_all(std::vector<boost::asio::awaitable<void>> bodies);

}  // namespace tarn
