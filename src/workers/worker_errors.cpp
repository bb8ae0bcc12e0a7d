/*
 * Turns worker error values into fixed text, with debug_string adding the worker's label around
 * the matching overload's result.
 */
#include "workers/worker_errors.h"

#include <fmt/format.h>

namespace tarn {

std::string_view name(ConnectionWorkerError e) {
  switch (e) {
    case ConnectionWorkerError::NoConnection: return "NoConnection";
    case ConnectionWorkerError::ConnectionFailed: return "ConnectionFailed";
    case ConnectionWorkerError::SendFailed: return "SendFailed";
    case ConnectionWorkerError::LinkLost: return "LinkLost";
  }
  return "?";
}

// With a single enumerator the value is ignored; adding a second needs a switch here.
std::string_view name(PackageWorkerError) { return "NotInitialized"; }
std::string_view name(StorageWorkerError) { return "InvalidPath"; }

std::string_view name(AnswerWorkerError e) {
  return e == AnswerWorkerError::ReceiveTimeout ? "ReceiveTimeout" : "SendFailed";
}

std::string debug_string(const WorkerError& e) {
  // Must follow the order of WorkerError's alternatives: AnswerWorkerError has index 3, so it
  // takes "Answer".
  static constexpr std::string_view kinds[] = {"Connection", "Package", "Storage", "Answer"};
  return std::visit(
      [&](auto inner) { return fmt::format("{}({})", kinds[e.index()], name(inner)); }, e);
}

}  // namespace tarn
