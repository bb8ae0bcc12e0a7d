// The storage worker: writes the events cut by the package worker into the current output
// acquisition, a subdirectory of the output root.
//
// `start` runs the command loop (SetOutput, GetOutput, Stop) and is called once by the worker
// set. SetOutput stops the current writer and waits until every earlier writer has ended (at
// most one batch: a waiting writer is woken), so its answer means the old chunk is finalized; with a
// name it then starts a new writer on a thread of its own; the writer takes queued
// events in batches, appends them to numbered chunk files (a new chunk before 500000000
// bytes), and cuts the open chunk to its content about 20 ms after the last event of a burst.
// A writer on an acquisition that already holds chunks continues with the next chunk number.
// Writers end when replaced, when the event channel closes (after writing what is queued) or
// when the worker is destroyed (ditto); the destructor joins every writer thread.
//
// Requests may come from any coroutine; they wait up to 5 s for the answer and come back as
// a RequestFailure (already reported) when none came.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "acq/acquisition.h"
#include "acq/chunk_file.h"
#include "logging/log.h"
#include "workers/bytes.h"
#include "workers/pipeline_stats.h"
#include "workers/request.h"
#include "workers/worker_errors.h"

namespace tarn {

struct StorageSetOutput {
  std::optional<std::string> name;  // none: stop writing
};
struct StorageGetOutput {};
struct StorageStop {};
using StorageCommand = std::variant<StorageSetOutput, StorageGetOutput, StorageStop>;
// GetOutput answers the current output's name (or none); the others answer none.
using StorageReply = tl::expected<std::optional<std::string>, StorageWorkerError>;

class StorageWorker {
 public:
  // `chunk_capacity` is the size limit of each chunk file (the format's default unless a test
  // wants rotation without writing half a gigabyte).
  // `stats` receives the writer's counters; none: the worker keeps its own.
  StorageWorker(std::filesystem::path root, BytesReceiver events_rx,
                std::uint64_t chunk_capacity = kDefaultChunkCapacity,
                std::shared_ptr<PipelineStats> stats = nullptr);
  StorageWorker(StorageWorker&&) = delete;
  ~StorageWorker();

  boost::asio::awaitable<void> start();

  // Success, or InvalidPath when `name` is not an acquisition under the root (names that are
  // not one plain path component included).
  boost::asio::awaitable<Requested<tl::expected<void, StorageWorkerError>>> set_output(
      std::optional<std::string> name) const;
  // The current output's name, or none.
  boost::asio::awaitable<Requested<std::optional<std::string>>> output() const;
  boost::asio::awaitable<Requested<void>> stop() const;
  boost::asio::awaitable<Requested<StorageReply>> request(StorageCommand command) const;

  struct WriterRun;

 private:
  // The command loop's handler: one `serve` per command.
  struct Commands;

  boost::asio::awaitable<StorageReply> set_output_now(std::optional<std::string> name,
                                                      const log::Span& span);
  // Tells the current writer to end and wakes it if it waits for input.
  void stop_writer();
  boost::asio::awaitable<void> wait_for_writers();
  boost::asio::awaitable<void> start_writer(Acquisition acquisition);

  WorkerChannels<StorageCommand, StorageReply> channels_;
  std::filesystem::path root_;
  BytesReceiver events_rx_;
  std::uint64_t chunk_capacity_;
  std::shared_ptr<PipelineStats> stats_;

  // Command loop state.
  std::optional<std::filesystem::path> output_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  // Set by the destructor: every writer writes what is queued and ends.
  std::shared_ptr<std::atomic<bool>> finish_;

  // Every writer thread started so far; finished ones are joined when the next one starts.
  std::mutex writers_mutex_;
  std::vector<std::shared_ptr<WriterRun>> writers_;
  // Each writer thread sends one note here as it ends.
  std::pair<Sender<bool>, Receiver<bool>> ended_;
};

}  // namespace tarn
