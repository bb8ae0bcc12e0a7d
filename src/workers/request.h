// Requests to a worker and their responses.
//
// A worker serves `WorkerCommand`s one at a time from its command channel and answers each
// with exactly one `WorkerResponse` carrying the same id; `serve_commands` is that loop, and
// it only compiles when the worker has a `serve` for every command of its variant. A
// requester uses `WorkerResponseHandler::request`: it takes a process-wide id, queues the
// command and waits up to 5 s for the response with that id. A request that gets no result
// comes back as a `RequestFailure`: the command could not be queued (the worker value is
// gone), or no response came within the time limit.
//
// Responses are matched by id when they are sent: the response side hands a response
// straight to the requester waiting for its id, so a waiting request sleeps until its own
// answer (or its time limit) instead of pulling other requesters' responses off a shared
// queue. A response that comes before its requester has begun to wait is kept for it; one
// whose requester gave up is dropped at once (it may hold a link copy that keeps a port
// claimed), never mistaken for another's.
//
// A command carries its requester's deadline. The command loop does not carry out a command
// whose requester has already given up (the client was told it timed out, so it must not
// happen later behind its back); one that was running when its requester gave up is finished
// and reported with a WARN.
//
// Thread safety: handler and response-sender copies may be used from any coroutine or
// thread concurrently; all copies share one stash.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "logging/log.h"
#include "runtime/async_slot.h"
#include "runtime/channel.h"
#include "runtime/request_id.h"

namespace tarn {

template <class C>
struct WorkerCommand {
  C inner;
  std::uint64_t id;
  // When the requester stops waiting for the response.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

template <class R>
struct WorkerResponse {
  R inner;
  std::uint64_t id;
};

inline constexpr std::chrono::seconds kWorkerRequestTimeout{5};

// Why a request got no result from its worker.
enum class RequestFailure {
  WorkerEnded,  // the command could not be queued: nothing receives the worker's commands
  NoResponse,   // no response within the time limit
};

constexpr std::string_view message(RequestFailure failure) {
  switch (failure) {
    case RequestFailure::WorkerEnded:
      return "the worker has ended; the command could not be queued";
    case RequestFailure::NoResponse: return "the worker sent no response within the time limit";
  }
  return "unknown request failure";
}

// The worker's result, or why there is none.
template <class T>
using Requested = tl::expected<T, RequestFailure>;

namespace detail {

template <class R>
struct ResponseBoard {
  std::mutex mutex;
  // Requests whose requester has not given up yet.
  std::unordered_set<std::uint64_t> pending;
  std::unordered_map<std::uint64_t, R> stash;
  std::unordered_map<std::uint64_t, std::shared_ptr<AsyncSlot<R>>> waiting;

  void post(WorkerResponse<R> response) {
    std::unique_lock lock(mutex);
    if (auto it = waiting.find(response.id); it != waiting.end()) {
      auto slot = std::move(it->second);
      waiting.erase(it);
      lock.unlock();
      // A slot whose requester gave up in the meantime refuses it: nobody will take it.
      slot->deliver(response.inner);
      return;
    }
    if (pending.count(response.id) == 0) return;  // its requester has given up
    stash.insert_or_assign(response.id, std::move(response.inner));
  }
};

}  // namespace detail

// The worker's end of its response channel.
template <class R>
class ResponseSender {
 public:
  explicit ResponseSender(std::shared_ptr<detail::ResponseBoard<R>> board)
      : board_(std::move(board)) {}
  void send(WorkerResponse<R> response) const { board_->post(std::move(response)); }

 private:
  std::shared_ptr<detail::ResponseBoard<R>> board_;
};

template <class C, class R>
class WorkerResponseHandler {
 public:
  WorkerResponseHandler(Sender<WorkerCommand<C>> commands,
                        std::shared_ptr<detail::ResponseBoard<R>> board,
                        std::chrono::steady_clock::duration time_limit = kWorkerRequestTimeout)
      : commands_(std::move(commands)), board_(std::move(board)), time_limit_(time_limit) {}

  // The worker's result, WorkerEnded when the command could not be queued, NoResponse when
  // no response came within the time limit.
  boost::asio::awaitable<Requested<R>> request(C inner) const {
    namespace asio = boost::asio;
    const std::uint64_t id = next_request_id();
    const auto deadline = std::chrono::steady_clock::now() + time_limit_;
    auto board = board_;
    {
      std::lock_guard lock(board->mutex);
      board->pending.insert(id);
    }
    // However the wait ends (answer, time limit, cancellation), the id stops waiting and a
    // response that comes later is dropped.
    struct Unregister {
      detail::ResponseBoard<R>& board;
      std::uint64_t id;
      ~Unregister() {
        std::lock_guard lock(board.mutex);
        board.pending.erase(id);
        board.waiting.erase(id);
        board.stash.erase(id);
      }
    } unregister{*board, id};
    if (!commands_.send(WorkerCommand<C>{std::move(inner), id, deadline})) {
      co_return tl::unexpected(RequestFailure::WorkerEnded);
    }
    auto io = co_await asio::this_coro::executor;
    auto initiation = [board, io, id, deadline](auto handler) {
      auto slot = std::make_shared<detail::AsyncSlot<R>>();
      slot->arm(std::move(handler), io, deadline);
      std::unique_lock lock(board->mutex);
      if (auto it = board->stash.find(id); it != board->stash.end()) {
        R value = std::move(it->second);
        board->stash.erase(it);
        lock.unlock();
        slot->deliver(value);
        return;
      }
      board->waiting.emplace(id, std::move(slot));
    };
    std::optional<R> result =
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      typename detail::AsyncSlot<R>::Signature>(
            std::move(initiation), asio::use_awaitable);
    if (!result) co_return tl::unexpected(RequestFailure::NoResponse);
    co_return std::move(*result);
  }

 private:
  Sender<WorkerCommand<C>> commands_;
  std::shared_ptr<detail::ResponseBoard<R>> board_;
  std::chrono::steady_clock::duration time_limit_;
};

// Both ends of one worker's command and response channels.
template <class C, class R>
struct WorkerChannels {
  Receiver<WorkerCommand<C>> command_rx;
  ResponseSender<R> response_tx;
  WorkerResponseHandler<C, R> response_handler;

  static WorkerChannels create(
      std::chrono::steady_clock::duration time_limit = kWorkerRequestTimeout) {
    auto [tx, rx] = make_channel<WorkerCommand<C>>();
    auto board = std::make_shared<detail::ResponseBoard<R>>();
    return WorkerChannels{std::move(rx), ResponseSender<R>(board),
                          WorkerResponseHandler<C, R>(std::move(tx), board, time_limit)};
  }
};

// Whether `Handler` answers command `Command` with an R: `handler.serve(command)` returns
// awaitable<R>.
template <class Handler, class Command, class R>
concept ServesCommand = requires(Handler& handler, Command& command) {
  { handler.serve(command) } -> std::same_as<boost::asio::awaitable<R>>;
};

template <class Handler, class Commands, class R>
inline constexpr bool kServesEveryCommand = false;
template <class Handler, class... Commands, class R>
inline constexpr bool kServesEveryCommand<Handler, std::variant<Commands...>, R> =
    (ServesCommand<Handler, Commands, R> && ...);

// A worker's command loop: receives one command at a time in arrival order, runs the
// handler's `serve` overload for its alternative to the end, and sends exactly one response
// with the command's id (or leaves that to the handler's own task, see `answers_later`). Returns
// after answering a `Stop` command, or when every command sender is gone (without an answer, as
// there is no command).
template <class Stop, class C, class R, class Handler>
boost::asio::awaitable<void> serve_commands(WorkerChannels<C, R>& channels, Handler& handler,
                                            std::string_view target = "tarnserve::workers") {
  static_assert(kServesEveryCommand<Handler, C, R>,
                "the worker needs a serve(command) returning awaitable<R> for every command");
  for (;;) {
    auto command = co_await channels.command_rx.receive();
    if (!command) co_return;
    const bool last = std::holds_alternative<Stop>(command->inner);
    if (!last && std::chrono::steady_clock::now() >= command->deadline) {
      TARN_WARN(target, nullptr,
                fmt::format("Command {} not carried out: its requester gave up waiting for it",
                            command->id));
      continue;
    }
    // A handler that answers some commands from a task of its own learns the command's id
    // first, and says afterwards whether it has taken the answer over.
    if constexpr (requires { handler.begin(command->id); }) handler.begin(command->id);
    auto serve = [&handler](auto& alternative) { return handler.serve(alternative); };
    auto serving = std::visit(serve, command->inner);
    R reply = co_await std::move(serving);
    if constexpr (requires {
                    { handler.answers_later() } -> std::convertible_to<bool>;
                  }) {
      if (handler.answers_later()) continue;
    }
    if (!last && std::chrono::steady_clock::now() >= command->deadline) {
      TARN_WARN(target, nullptr,
                fmt::format("Command {} was carried out after its requester had given up "
                            "waiting for it",
                            command->id));
    }
    channels.response_tx.send(WorkerResponse<R>{std::move(reply), command->id});
    if (last) co_return;
  }
}

}  // namespace tarn
