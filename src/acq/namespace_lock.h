// The lock of an output root's namespace: the names of the acquisitions directly inside it.
// Work that checks whether a name exists and then acts on it (create, rename, delete, write
// into a directory) holds the root's mutex for the whole step, so that no other such step
// sees or leaves a directory half made, half moved or half removed.
// Roots are told apart by their absolute, lexically normal path: every user in the process
// of one root gets the same mutex (two spellings through a symbolic link get two). A mutex
// lives for the rest of the process.
//
// Thread safety: `namespace_mutex` may be called from any thread; hold the mutex only on
// blocking threads, never on the runtime's.
#pragma once

#include <filesystem>
#include <mutex>

namespace tarn {

std::mutex& namespace_mutex(const std::filesystem::path& root);

}  // namespace tarn
