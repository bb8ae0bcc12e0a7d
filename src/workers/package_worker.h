// The package worker: owns the packager task that cuts the board's byte stream into events
// (to the storage worker) and answers (to the answer worker), and serves its commands one at
// a time. Until the first configuration arrives no packager runs and the board's chunks wait
// in the data channel (the reader drops and counts what does not fit in it). Setting a
// configuration (re)starts the packager with it and keeps the bytes the old packager held
// but had not cut when the stop words stay the same (else they are discarded, counted in
// `format_change_bytes_dropped` and logged); Reset restarts it with the current one after
// discarding the queued chunks and the held bytes (counted in `restart_bytes_dropped`). `start`
// runs the command loop and is called once by the worker set.
//
// Thread safety: requests (`set_configuration`, `reset`, `stop`, `request`) may come from any
// coroutine concurrently; the worker serves them in arrival order.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "workers/bytes.h"
#include "workers/packager_config.h"
#include "workers/pipeline_stats.h"
#include "workers/request.h"
#include "workers/worker_errors.h"

namespace tarn {

struct PackageSetConfiguration {
  PackagerConfig config;
};
struct PackageReset {};
struct PackageStop {};
using PackageCommand = std::variant<PackageSetConfiguration, PackageReset, PackageStop>;
// Reset fails with NotInitialized when no configuration was ever set.
using PackageReply = tl::expected<void, PackageWorkerError>;

class PackageWorker {
 public:
  // `stats` receives the packager's counters; none: the worker keeps its own.
  PackageWorker(BytesReceiver data_rx, BytesSender events_tx, BytesSender answers_tx,
                std::shared_ptr<PipelineStats> stats = nullptr);

  // The command loop; returns after Stop or when every command sender is gone. On return the
  // worker lets go of the event channel, so the storage writer sees the end of the stream.
  boost::asio::awaitable<void> start();

  // Each sends its command and waits for the reply; a RequestFailure when the request failed
  // (no reply within the request limit), which is reported with the worker's message.
  boost::asio::awaitable<Requested<PackageReply>> set_configuration(PackagerConfig config) const;
  boost::asio::awaitable<Requested<PackageReply>> reset() const;
  boost::asio::awaitable<Requested<void>> stop() const;
  boost::asio::awaitable<Requested<PackageReply>> request(PackageCommand command) const;

 private:
  boost::asio::awaitable<void> run_commands();

  WorkerChannels<PackageCommand, PackageReply> channels_;
  BytesReceiver data_rx_;
  std::optional<BytesSender> events_tx_;
  BytesSender answers_tx_;
  std::shared_ptr<PipelineStats> stats_;
};

}  // namespace tarn
