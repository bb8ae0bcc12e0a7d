#include "workers/answer_worker.h"

#include <boost/asio/this_coro.hpp>

#include "logging/log.h"

namespace tarn {

namespace {
constexpr std::string_view kTarget = "tarnserve::workers::answers";

boost::asio::awaitable<void> run_answers(BytesReceiver answers_rx) {
  while (auto answer = co_await answers_rx.receive()) {
    // Answers are matched to register reads by the answer store.
  }
  TARN_DEBUG(kTarget, nullptr, "Stopping answer worker due to dropped channel");
}
}  // namespace

AnswerWorker::AnswerWorker(BytesReceiver answers_rx, std::size_t capacity)
    : answers_rx_(std::move(answers_rx)), capacity_(capacity) {}

// The task is not aborted: it ends by itself, logging why, once the package worker (the
// holder of the answers sender) is gone.
AnswerWorker::~AnswerWorker() = default;

boost::asio::awaitable<void> AnswerWorker::start() {
  auto executor = co_await boost::asio::this_coro::executor;
  task_ = Task::spawn(executor, run_answers(answers_rx_));
}

}  // namespace tarn
