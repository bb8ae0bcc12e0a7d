// Installation of the process-wide logger: a level filter, compact lines on standard output
// and full lines in a time-rolled file in the per-user data directory, written by a
// background thread.
//
// The first successful `LogHandler::install` in a process installs the logger for the rest of
// the process and keeps its handler (with the file writer) in a cell that is filled once and
// never emptied; every later install reports `SetupError::AlreadyInstalled` and leaves the
// first logger in force. The installed writer applies the handler's retention to the log
// directory on its own thread, once at installation and after every switch to a new file.
// Thread safety: installation may be called from any thread and at
// most one call succeeds; the pure helpers below are reentrant.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "logging/background_writer.h"
#include "logging/retention.h"

namespace tarn::log {

enum class SetupError {
  AlreadyInstalled = 0,
  LogDirectory = 1,
  NoDefaultDirectory = 2,
};

std::string_view message(SetupError kind);

struct LogHandler {
  // Keeps the background file writer alive; empty until `install` has built it.
  std::unique_ptr<BackgroundWriter> guard;
  std::filesystem::path directory;
  bool rotate_daily = false;
  bool debug_level = true;
  // Console lines also show the thread id, the source file and the line number.
  bool console_details = true;
  // How long and how much of this directory's log files are kept.
  LogRetention retention{};

  // Installs the logger described by `handler`; returns the handler now held for the rest of
  // the process. Sets the environment variable "_LOG_LEVEL" to the filter directive first.
  static tl::expected<LogHandler*, SetupError> install(LogHandler handler);
};

// Installs the logger with hourly files in "{data dir}/Tarnwick/logs", DEBUG level,
// detailed console lines and the given retention of the log files.
tl::expected<LogHandler*, SetupError> setup_default_global_logging(LogRetention retention = {});

// "tarnserve=debug" or "tarnserve=info".
std::string level_directive(bool debug_level);

// Looks up an environment variable; empty when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The home directory recorded in the user database for the current user.
using UserDbHome = std::function<std::optional<std::string>()>;

// The per-user data directory: "XDG_DATA_HOME" when it is absolute, else ".local/share"
// under the home directory ("HOME" when set and non-empty, else the user database's entry).
std::optional<std::filesystem::path> user_data_directory(const EnvLookup& env,
                                                         const UserDbHome& user_db_home);

// "Tarnwick/logs" under the per-user data directory of this process.
tl::expected<std::filesystem::path, SetupError> default_log_directory();

}  // namespace tarn::log
