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
#include <optional>
#include <set>

namespace tarn {

struct RootNamespace {
  std::mutex mutex;
  // Each writer's directory twice: as the writer names it (absolute, lexically normal: a
  // symbolic link named as the output stays the link) and canonical.
  std::multiset<std::filesystem::path> recording;

  // The keys one writer's directory is recorded under.
  struct Claim {
    std::filesystem::path named;
    std::filesystem::path resolved;
  };
  // Records that a writer records into `dir`; none when `dir` does not resolve. `release`
  // takes the claim back. Both require `mutex`.
  std::optional<Claim> claim(const std::filesystem::path& dir);
  void release(const Claim& claim);
  // Whether renaming or removing `dir` would take a writer's directory: `dir` is the path a
  // writer names, or, not being a symbolic link, resolves to a writer's directory. Requires
  // `mutex`.
  bool is_recording(const std::filesystem::path& dir) const;
};

RootNamespace& root_namespace(const std::filesystem::path& root);
std::mutex& namespace_mutex(const std::filesystem::path& root);

}  // namespace tarn
