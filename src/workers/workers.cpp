#include "workers/workers.h"

#include <array>
#include <memory>
#include <vector>

#include "logging/log.h"
#include "workers/answer_worker.h"
#include "workers/connection_worker.h"
#include "workers/package_worker.h"
#include "workers/packager.h"
#include "workers/pipeline_stats.h"
#include "workers/storage_worker.h"

namespace tarn {

namespace {
constexpr std::string_view kTarget = "tarnserve::workers";

using StopAnswers = std::array<Requested<void>, 3>;

// A coroutine of its own (not a capturing lambda) so that its frame owns what it uses.
boost::asio::awaitable<void> store_answer(std::shared_ptr<StopAnswers> answers, std::size_t i,
                                          boost::asio::awaitable<Requested<void>> request) {
  (*answers)[i] = co_await std::move(request);
}
constexpr std::size_t kAnswerCapacity = 128;

// Bounds of the data path's queues, in payload bytes, which keep the server's memory bounded
// when the board sends more than the disk takes. The raw queue only has to absorb the moments
// the packager is not scheduled: the packager cuts far faster than any link delivers. The
// event queue absorbs the writer's stalls on a busy disk; when it is full, whole events are
// dropped, which leaves the events around them intact. The writer takes everything queued in
// one batch, so up to twice the event bound is held at once, and the allocator's per-thread
// arenas add to that. Measured with 400 MB/s offered to a disk that throttles the writer, peak
// RSS was about 100 MB with these bounds, 140 MB with a 40 MiB event bound and 175 MB with
// 48 MiB (goal: under 200 MB); with these bounds nothing was lost at 275 MB/s.
constexpr std::size_t kBoardDataQueueBytes = 32 << 20;
constexpr std::size_t kEventQueueBytes = 32 << 20;
// The answers cut but not yet taken by the answer worker. Answers are tiny and taken at once,
// so a full queue means the board sends answers far faster than any read asks for them (a
// stream dense with answer stop words); what does not fit is dropped and counted. Each answer
// counts with what holding it costs besides its bytes (answer_cost).
constexpr std::size_t kAnswerQueueBytes = 16 << 20;
}  // namespace

struct Workers::Impl {
  std::shared_ptr<PipelineStats> stats;
  ConnectionWorker connection;
  PackageWorker package;
  StorageWorker storage;
  AnswerWorker answer;
};

std::shared_ptr<Workers> Workers::create(const std::filesystem::path& output_root) {
  auto [from_board_tx, data_rx] = make_bounded_channel<Bytes>(kBoardDataQueueBytes);
  auto [events_tx, events_rx] = make_bounded_channel<Bytes>(kEventQueueBytes);
  auto [answers_tx, answers_rx] = make_bounded_channel<Bytes>(kAnswerQueueBytes, &answer_cost);
  auto stats = std::make_shared<PipelineStats>();
  auto impl = std::unique_ptr<Impl>(new Impl{
      stats,
      ConnectionWorker(std::move(from_board_tx), ConnectionSettings{}, stats),
      PackageWorker(std::move(data_rx), std::move(events_tx), std::move(answers_tx), stats),
      StorageWorker(output_root, std::move(events_rx), kDefaultChunkCapacity, stats),
      AnswerWorker(std::move(answers_rx), kAnswerCapacity),
  });
  return std::shared_ptr<Workers>(new Workers(std::move(impl)));
}

Workers::Workers(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workers::~Workers() = default;

ConnectionWorker& Workers::connection() { return impl_->connection; }
PackageWorker& Workers::package() { return impl_->package; }
StorageWorker& Workers::storage() { return impl_->storage; }
AnswerWorker& Workers::answer() { return impl_->answer; }
const PipelineStats& Workers::stats() const { return *impl_->stats; }

boost::asio::awaitable<void> Workers::run() {
  log::Span span(log::Level::Info, kTarget, "run");
  TARN_INFO(kTarget, &span, "Starting workers");
  co_await impl_->answer.start();
  std::vector<boost::asio::awaitable<void>> loops;
  loops.push_back(impl_->connection.start());
  loops.push_back(impl_->package.start());
  loops.push_back(impl_->storage.start());
  co_await join_all(std::move(loops));
}

boost::asio::awaitable<Requested<void>> Workers::stop() {
  // The answers outlive this frame if the caller is cancelled while the requests still run.
  auto answers = std::make_shared<StopAnswers>();
  auto into = [&answers](std::size_t i, boost::asio::awaitable<Requested<void>> request) {
    return store_answer(answers, i, std::move(request));
  };
  std::vector<boost::asio::awaitable<void>> requests;
  requests.push_back(into(0, impl_->connection.stop()));
  requests.push_back(into(1, impl_->package.stop()));
  requests.push_back(into(2, impl_->storage.stop()));
  co_await join_all(std::move(requests));
  // The first failure, in worker order.
  for (auto& answer : *answers)
    if (!answer) co_return answer;
  co_return Requested<void>{};
}

boost::asio::awaitable<Requested<tl::expected<void, WorkerError>>> Workers::send_write_command(
    Bytes bytes) {
  auto status = co_await impl_->connection.send_command(std::move(bytes));
  co_return status.map([](const ConnectionStatus& s) -> tl::expected<void, WorkerError> {
    if (!s) return tl::unexpected(WorkerError(s.error().kind));
    return {};
  });
}

boost::asio::awaitable<Requested<tl::expected<void, WorkerError>>> Workers::send_write_commands(
    std::vector<Bytes> commands) {
  for (auto& bytes : commands) {
    auto outcome = co_await send_write_command(std::move(bytes));
    if (!outcome || !*outcome) co_return outcome;
  }
  co_return tl::expected<void, WorkerError>{};
}

}  // namespace tarn
