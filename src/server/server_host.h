// The lifecycle of one server inside a host process: the object behind tarnserve.Server.
//
// A `ServerHost` owns a multi-threaded runtime and, while running, the task of the HTTP
// service. `start` installs the process-wide logger (once per process), spawns the service
// and waits until it answers HTTP or the bring-up limit passes; `stop` asks the server to
// shut its workers down, cancels the service and waits for it to end so that the address
// can be bound again. Destroying the object cancels the service task, waits for it to end
// and then drops the runtime, cancelling everything else on it and joining its threads;
// no shutdown request is sent.
//
// Thread safety: the object is driven from one thread at a time (the Python binding holds
// the interpreter lock for every call); `is_running`, `address` and `output_directory` may
// run concurrently with each other but not with `start` or `stop`. None of the members may
// be called from the object's own runtime threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "server/server_settings.h"

namespace tarn {

enum class HostError {
  InvalidAddress,    // "invalid socket address syntax"
  LogDirectory,      // "failed to create log directory"
  NoDataDirectory,   // "could not determine default directory"
  Unresponsive,      // "Server is unresponsive"
  PathNotUtf8,       // "path is not valid utf-8"
};
const char* message(HostError e);

// The longest time `start` waits for a new server to answer.
inline constexpr std::chrono::milliseconds kServerBringupTimeout{1000};
inline constexpr std::string_view kProbePath = "/the/route/does/not/matter";
inline constexpr std::chrono::milliseconds kProbePause{10};
// How long `stop` lets a service that an interrupt is draining finish its exchanges.
inline constexpr std::chrono::seconds kDrainLimit{5};

// Parses "host:port" as a numeric socket address: an IPv4 literal, or an IPv6 literal in
// brackets ("[::1]:7878"). Host names are never resolved.
tl::expected<boost::asio::ip::tcp::endpoint, HostError> parse_socket_address(
    std::string_view text);

class ServerHost {
 public:
  // Builds the object for `host`:`port` and `output` (kept byte for byte as given), creates
  // the runtime and makes sure the D3XX library is loaded (only a warning when it cannot
  // be). No network or file activity besides that load.
  static tl::expected<std::unique_ptr<ServerHost>, HostError> create(std::string_view host,
                                                                     std::uint16_t port,
                                                                     std::filesystem::path output,
                                                                     ServerSettings settings = {});
  ~ServerHost();
  ServerHost(const ServerHost&) = delete;
  ServerHost& operator=(const ServerHost&) = delete;

  // Installs the logger, spawns the service and waits until it answers or
  // `kServerBringupTimeout` passes; on timeout stops again and fails with Unresponsive.
  // While the service task of an earlier start is still alive this does nothing at all (a
  // second service could not bind the address, and the first one would be orphaned).
  tl::expected<void, HostError> start();
  // Sends PUT /server/shutdown to the own address (outcome ignored, no time limit of its
  // own), cancels the service task and waits for it to end. Nothing when not started.
  // After an interrupt signal the service is already stopping its workers and draining:
  // then no request is sent and the drain gets up to `kDrainLimit` before the cancel.
  void stop() noexcept;
  // False without network activity when not started; else whether a TCP connect succeeds.
  bool is_running() const noexcept;
  // The host as an IP address text without brackets, and the port.
  std::pair<std::string, std::uint16_t> address() const;
  const boost::asio::ip::tcp::endpoint& endpoint() const { return address_; }
  // The output path as given, or PathNotUtf8.
  tl::expected<std::string, HostError> output_directory() const;

  const ServerSettings& settings() const { return settings_; }

 private:
  ServerHost(boost::asio::ip::tcp::endpoint address, std::filesystem::path output,
             ServerSettings settings);

  boost::asio::ip::tcp::endpoint address_;
  std::filesystem::path output_;
  ServerSettings settings_;
  std::unique_ptr<Runtime> runtime_;
  Task task_;
  std::uint64_t interrupts_at_start_ = 0;
};

}  // namespace tarn
