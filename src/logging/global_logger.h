// The process-wide logger behind log.h's `enabled` and `event`.
//
// Installed at most once per process and never removed: once `install_global_logger` has
// succeeded, the logger (and the file writer it points to) must stay alive until the process
// ends. Thread safety: installation may race with logging from any thread; events logged
// before installation completes are dropped.
#pragma once

#include <memory>

#include "logging/background_writer.h"
#include "logging/filter.h"

namespace tarn::log {

struct GlobalLogger {
  Filter filter;
  // Console lines also show the thread id and the source file and line.
  bool console_details = true;
  // Receives the file lines; owned by whoever installed the logger.
  BackgroundWriter* file = nullptr;
};

// Takes ownership and returns true, or returns false and leaves `logger` with the caller
// when a logger is already installed.
bool install_global_logger(std::unique_ptr<GlobalLogger>& logger);

}  // namespace tarn::log
