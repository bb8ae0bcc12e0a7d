// The lifecycle of one server inside a host process: the object behind tarnserve.Server.
//
// A `ServerHost` owns a multi-threaded runtime and, while running, the task of the HTTP
// service. `start` installs the process-wide logger (once per process), spawns the service,
// waits for it to bind its listener and then until it answers HTTP, all within the bring-up
// limit; a bind failure fails `start` at once. Everything the object does after that reaches
// only its own service: the probe goes to the listener this start bound (which no other
// socket can share), and `stop` stops the service's workers in process and cancels the
// service, never sending anything to whatever answers on the address. Destroying the object
// cancels the service task, waits for it to end and then drops the runtime, cancelling
// everything else on it and joining its threads.
//
// Every blocking member has a time limit, so none of them can hang on a peer.
//
// Thread safety: the object is driven from one thread at a time (the Python binding holds
// the interpreter lock for every call); `is_running`, `service`, `address` and
// `output_directory` may run concurrently with each other but not with `start` or `stop`.
// None of the members may be called from the object's own runtime threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "connection/ftdi/vendor_library.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "server/server_settings.h"
#include "workers/workers.h"

namespace tarn {

enum class HostError {
  InvalidAddress,   // "invalid socket address syntax"
  LogDirectory,     // "failed to create log directory"
  NoDataDirectory,  // "could not determine default directory"
  Unresponsive,     // "Server is unresponsive"
  PathNotUtf8,      // "path is not valid utf-8"
  Bind,             // "error binding to {address}: {system error}"
};
const char* message(HostError e);

// Why `start` failed: the kind, and for Bind the address and the system's error.
struct StartError {
  HostError kind;
  boost::asio::ip::tcp::endpoint address{};
  boost::system::error_code cause{};
};
// The fixed text of the kind; for Bind, "error binding to 127.0.0.1:7878: Address already
// in use".
std::string message(const StartError& e);

// The longest time `start` waits for a new server to bind and answer.
inline constexpr std::chrono::milliseconds kServerBringupTimeout{1000};
inline constexpr std::string_view kProbePath = "/the/route/does/not/matter";
inline constexpr std::chrono::milliseconds kProbePause{10};
// How long `stop` lets a service that an interrupt is draining finish its exchanges.
inline constexpr std::chrono::seconds kDrainLimit{5};
// How long `stop` waits for the workers to confirm their stop. They answer within their
// own request limit (5 s) in any case; this only keeps `stop` bounded if they do not.
inline constexpr std::chrono::seconds kWorkerStopLimit{6};
// How long `stop` waits for a cancelled service to end. A service that outlives it keeps
// its address, and the next `start` fails to bind.
inline constexpr std::chrono::seconds kCancelLimit{10};

class ServerHost {
 public:
  // Builds the object for `host`:`port` and `output` (kept byte for byte as given), creates
  // the runtime and makes sure the D2XX and D3XX libraries are loaded. Neither failure fails
  // the object: D3XX's is logged here, D2XX's by `start` (below). No network or file
  // activity besides those loads.
  static tl::expected<std::unique_ptr<ServerHost>, HostError> create(std::string_view host,
                                                                     std::uint16_t port,
                                                                     std::filesystem::path output,
                                                                     ServerSettings settings = {});
  ~ServerHost();
  ServerHost(const ServerHost&) = delete;
  ServerHost& operator=(const ServerHost&) = delete;

  // Installs the logger, spawns the service and waits for its bind outcome: a bind
  // failure fails with Bind (the service has ended; nothing is left running). Then waits
  // until the bound listener answers HTTP. Unresponsive (after stopping again) when the
  // service neither binds nor answers within `kServerBringupTimeout` of the call.
  // While the service task of an earlier start is still alive this does nothing at all.
  // Once the server answers, and once per process, a D2XX library that `create` could not
  // load is logged at WARN: "The D2XX library could not be loaded: D2XX devices will not be
  // usable.", now that the logger exists to show it.
  tl::expected<void, StartError> start();
  // Stops the service's workers in process (waiting up to `kWorkerStopLimit`), cancels the
  // service task and waits for it to end (up to `kCancelLimit`), so that the address can
  // be bound again. Nothing when not started. After an interrupt signal the service is
  // already stopping its workers and draining: then the drain gets up to `kDrainLimit`
  // before the cancel.
  void stop() noexcept;
  // Whether the service task of the last start is alive: true from a successful start until
  // `stop`, or until the service ends by itself (drained after an interrupt signal). No
  // network activity.
  bool is_running() const noexcept;
  // The service task of the last start (empty when stopped or never started), for waiting
  // until it ends: a copy stays valid while `start` or `stop` replace the member.
  Task service() const { return task_; }
  // The host as an IP address text without brackets, and the port: the address given to
  // `create` until a start binds it, then the address that start bound (for port 0, the
  // port the system picked), kept after `stop`. Every start binds the given address again.
  std::pair<std::string, std::uint16_t> address() const;
  const boost::asio::ip::tcp::endpoint& endpoint() const { return bound_; }
  // The output path as given, or PathNotUtf8.
  tl::expected<std::string, HostError> output_directory() const;

  const ServerSettings& settings() const { return settings_; }

 private:
  ServerHost(boost::asio::ip::tcp::endpoint address, std::filesystem::path output,
             ServerSettings settings);

  // What to bind, and what the last successful bind gave.
  boost::asio::ip::tcp::endpoint address_;
  boost::asio::ip::tcp::endpoint bound_;
  std::filesystem::path output_;
  ServerSettings settings_;
  std::unique_ptr<Runtime> runtime_;
  Task task_;
  // The workers of the running service, reachable without HTTP; owned by the service.
  std::weak_ptr<Workers> workers_;
  std::uint64_t interrupts_at_start_ = 0;
  tl::expected<void, ftdi::LoadError> d2xx_load_;

  void report_d2xx_load() const;
};

}  // namespace tarn
