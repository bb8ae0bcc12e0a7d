// The pipeline workers of one running server and the data channels between them.
//
// `Workers` is created with the server state; `run` runs the workers' command loops until
// they have all ended, `stop` asks each of them to stop and waits for their answers.
// Thread safety: all members may be called from any coroutine on the runtime; copies of
// the owning shared_ptr all talk to the same workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "workers/bytes.h"
#include "workers/request.h"
#include "workers/worker_errors.h"

namespace tarn {

class ConnectionWorker;
class PackageWorker;
class StorageWorker;
class AnswerWorker;
class PipelineStats;

class Workers {
 public:
  static std::shared_ptr<Workers> create(const std::filesystem::path& output_root);
  ~Workers();

  // Runs the command loops until every one of them has ended (after `stop`).
  boost::asio::awaitable<void> run();
  // Sends Stop to the connection, package and storage workers and waits for all three
  // answers. The first RequestFailure when a stop request failed (for example not answered
  // within the request limit).
  boost::asio::awaitable<Requested<void>> stop();

  // Writes one command to the board through the connection worker. A RequestFailure when
  // the request itself failed (already reported); else success or Connection(<kind>).
  boost::asio::awaitable<Requested<tl::expected<void, WorkerError>>> send_write_command(
      Bytes bytes);
  // Writes the commands one after another in order, stopping at the first failure, whose
  // outcome it returns (later commands are not sent). An empty list succeeds at once.
  boost::asio::awaitable<Requested<tl::expected<void, WorkerError>>> send_write_commands(
      std::vector<Bytes> commands);

  // The individual workers, for handlers that send them requests.
  ConnectionWorker& connection();
  PackageWorker& package();
  StorageWorker& storage();
  AnswerWorker& answer();
  // The counters of the data path, shared with the reader, packager and storage writer.
  const PipelineStats& stats() const;

  struct Impl;

 private:
  explicit Workers(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn
