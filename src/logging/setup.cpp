#include "logging/setup.h"

#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/filter.h"
#include "logging/global_logger.h"
#include "logging/rolling_file.h"

namespace tarn::log {

namespace {

constexpr const char* level_variable = "_LOG_LEVEL";

// Filled by the first successful install and never emptied; leaked so that the file writer
// outlives every thread that might still log while the process exits.
LogHandler* g_handler = nullptr;

// This core has no third-party plain-text logging interface whose records would need
// forwarding into the logger; the flag keeps the rule that such forwarding is set up once
// per process.
std::atomic<bool> g_forwarding_installed{false};

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> user_db_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(result->pw_dir);
}

}  // namespace

std::string_view message(SetupError kind) {
  switch (kind) {
    case SetupError::AlreadyInstalled: return "failed to set global default subscriber";
    case SetupError::LogDirectory: return "failed to create log directory";
    case SetupError::NoDefaultDirectory: return "could not determine default directory";
  }
  return "unknown logging set-up error";
}

std::string level_directive(bool debug_level) {
  return fmt::format("tarnserve={}", debug_level ? "debug" : "info");
}

std::optional<std::filesystem::path> user_data_directory(const EnvLookup& env,
                                                         const UserDbHome& user_db_home) {
  if (auto xdg = env("XDG_DATA_HOME")) {
    std::filesystem::path path(*xdg);
    if (path.is_absolute()) return path;
  }
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) home = user_db_home();
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / ".local/share";
}

tl::expected<std::filesystem::path, SetupError> default_log_directory() {
  auto data = user_data_directory(process_env, user_db_home);
  if (!data) return tl::unexpected(SetupError::NoDefaultDirectory);
  return *data / "Tarnwick" / "logs";
}

tl::expected<LogHandler*, SetupError> LogHandler::install(LogHandler handler) {
  ::setenv(level_variable, level_directive(handler.debug_level).c_str(), 1);
  const char* directives = std::getenv(level_variable);
  auto logger = std::make_unique<GlobalLogger>();
  logger->filter = Filter::parse(directives != nullptr ? directives : "");
  logger->console_details = handler.console_details;

  auto file = RollingFileWriter::open(handler.directory, fmt::format("proc {}", ::getpid()),
                                      handler.rotate_daily ? Rotation::Daily : Rotation::Hourly,
                                      std::chrono::system_clock::now, handler.retention);
  if (!file) return tl::unexpected(SetupError::LogDirectory);
  handler.guard =
      std::make_unique<BackgroundWriter>(std::make_unique<RollingFileWriter>(std::move(*file)));
  logger->file = handler.guard.get();

  // On failure `handler` goes out of scope here, which ends its writer thread and closes its
  // file; the logger already installed is untouched.
  if (!install_global_logger(logger)) return tl::unexpected(SetupError::AlreadyInstalled);
  if (g_forwarding_installed.exchange(true)) {
    // The installed logger points at this handler's writer, so it must outlive this call.
    static_cast<void>(handler.guard.release());
    return tl::unexpected(SetupError::AlreadyInstalled);
  }

  g_handler = new LogHandler(std::move(handler));
  // Only an installation that took effect may delete files, and never on this thread.
  g_handler->guard->request_maintenance();
  return g_handler;
}

tl::expected<LogHandler*, SetupError> setup_default_global_logging(LogRetention retention) {
  auto directory = default_log_directory();
  if (!directory) return tl::unexpected(directory.error());
  LogHandler handler;
  handler.directory = std::move(*directory);
  handler.rotate_daily = false;
  handler.debug_level = true;
  handler.console_details = true;
  handler.retention = retention;
  return LogHandler::install(std::move(handler));
}

}  // namespace tarn::log
