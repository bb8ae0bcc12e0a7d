// Error kinds of the pipeline workers. `name` gives the kind's debug form (its name), used
// in log lines such as Connection(SendFailed).
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace tarn {

// LinkLost: the open device link has gone and is being reopened; nothing was sent.
enum class ConnectionWorkerError { NoConnection, ConnectionFailed, SendFailed, LinkLost };
enum class PackageWorkerError { NotInitialized };
enum class StorageWorkerError { InvalidPath };
enum class AnswerWorkerError { ReceiveTimeout, SendFailed };

std::string_view name(ConnectionWorkerError e);
std::string_view name(PackageWorkerError e);
std::string_view name(StorageWorkerError e);
std::string_view name(AnswerWorkerError e);

// An error of an operation that spans several workers.
using WorkerError =
    std::variant<ConnectionWorkerError, PackageWorkerError, StorageWorkerError, AnswerWorkerError>;

// "Connection(SendFailed)", "Package(NotInitialized)", ...
std::string debug_string(const WorkerError& e);

}  // namespace tarn
