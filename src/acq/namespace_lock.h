// The lock of an output root's namespace: the names of the acquisitions directly inside it.
// Work that checks whether a name exists and then acts on it (create, rename, delete, write
// into a directory, take a directory over for recording) holds the root's mutex for the whole
// step, so that no other such step sees or leaves a directory half made, half moved or half
// removed.
// Beside the mutex, each root keeps the acquisitions that a writer records into (by canonical
// path): a writer adds its directory when it takes it over and removes it when it ends, both
// under the mutex, so a rename or delete that holds the mutex knows for certain whether it
// would pull a directory from under a writer.
// Roots are told apart by their absolute, lexically normal path: every user in the process
// of one root gets the same namespace (two spellings through a symbolic link get two). A
// namespace lives for the rest of the process.
//
// Thread safety: `root_namespace` and `namespace_mutex` may be called from any thread; hold
// the mutex only on blocking threads, never on the runtime's; touch `recording` only with the
// mutex held.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

namespace tarn {

struct RootNamespace {
  std::mutex mutex;
  std::set<std::filesystem::path> recording;

  // Whether `dir` (canonical, or a symbolic link, which is never recorded into itself) is a
  // directory a writer records into. Requires `mutex`.
  bool is_recording(const std::filesystem::path& dir) const;
};

RootNamespace& root_namespace(const std::filesystem::path& root);
std::mutex& namespace_mutex(const std::filesystem::path& root);

}  // namespace tarn
