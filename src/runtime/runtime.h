// The asynchronous runtime a server runs on.
//
// One io_context run by one thread per processor core (at least two), plus a small pool
// for short blocking jobs (file work of endpoints, system figures) that grows while its
// threads are busy (runtime/blocking_pool.h). Long-lived blocking
// loops (device readers, the storage writer) own a dedicated std::thread instead.
//
// Coroutine rule of this code base: never put co_await inside an initialiser or next to a
// temporary with a destructor (`T{co_await x}`, `f(co_await x, std::string(..))`), and pass
// async_initiate a named initiation object: g++ 12 destroys such temporaries twice.
//
// Thread safety: all members may be called from any thread. Destroying the runtime stops
// the loop, joins its threads and then destroys every pending handler, which unwinds the
// coroutines suspended on the loop's own operations (timers, sockets). A coroutine parked
// on a Channel or another AsyncSlot is held by that channel, not by the loop: abort and join
// its task before dropping the runtime. It must not be destroyed from one of its own threads.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking_pool.h"
#include "runtime/channel.h"

namespace tarn {

namespace asio = boost::asio;

class Runtime {
 public:
  // worker_threads 0 means one per core (at least 2).
  explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking_pool() { return blocking_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
};

// Runs `f` on `pool` and resumes the awaiting coroutine on its own executor with the result.
// Exceptions thrown by `f` are rethrown in the coroutine.
template <class F>
auto run_blocking(BlockingPool& pool, F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  struct Outcome {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
  };
  auto initiation = [&pool, ex, f = std::move(f)](auto handler) mutable {
    pool.post([ex, f = std::move(f), handler = std::move(handler)]() mutable {
      Outcome o;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
        } else {
          o.value.emplace(f());
        }
      } catch (...) {
        o.error = std::current_exception();
      }
      asio::post(ex, [handler = std::move(handler), o = std::move(o)]() mutable {
        std::move(handler)(std::move(o));
      });
    });
  };
  auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      std::move(initiation), asio::use_awaitable);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// Runs every job on `pool` at once and returns their results in job order once all have
// finished; a job that threw gives nullopt. The jobs run independently of the awaiting
// coroutine: if it is cancelled, they still finish and their results are dropped.
// (Not built on asio's ranged parallel group: in Boost 1.81 its launch reads the operation
// range after the last completion may already have destroyed it.)
template <class R>
auto run_blocking_all(BlockingPool& pool, std::vector<std::function<R()>> jobs)
    -> asio::awaitable<std::vector<std::optional<R>>> {
  // No structured binding: g++ 12 mishandles them across suspension points.
  auto channel = make_channel<std::pair<std::size_t, std::optional<R>>>();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    pool.post([tx = channel.first, i, job = std::move(jobs[i])]() mutable {
      std::optional<R> result;
      try {
        result.emplace(job());
      } catch (...) {
      }
      tx.send({i, std::move(result)});
    });
  }
  std::vector<std::optional<R>> results(jobs.size());
  for (std::size_t done = 0; done < jobs.size(); ++done) {
    auto next = co_await channel.second.receive();
    if (!next) break;
    results[next->first] = std::move(next->second);
  }
  co_return results;
}

}  // namespace tarn
