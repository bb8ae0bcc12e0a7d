/*
 * Keeps one entry per output root for the whole process and tracks in it which directories are
 * being recorded into. `claim` files a directory under two paths, `is_recording` looks for either,
 * and `release` takes both back.
 */
#include "acq/namespace_lock.h"

#include <map>
#include <memory>
#include <string>
#include <system_error>

namespace tarn {

namespace {

// Does not follow symbolic links; if the absolute path cannot be had, the path is normalized as
// given.
std::filesystem::path as_named(const std::filesystem::path& dir) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  return (ec ? dir : absolute).lexically_normal();
}

}  // namespace

std::optional<RootNamespace::Claim> RootNamespace::claim(const std::filesystem::path& dir) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(dir, ec);
  if (ec) return std::nullopt;
  Claim made{as_named(dir), std::move(resolved)};
  recording.insert(made.named);
  recording.insert(made.resolved);
  return made;
}

void RootNamespace::release(const Claim& claim) {
  for (const auto* key : {&claim.named, &claim.resolved}) {
    // Erasing through the iterator removes one copy, leaving equal entries of another claim in
    // place.
    if (auto it = recording.find(*key); it != recording.end()) recording.erase(it);
  }
}

bool RootNamespace::is_recording(const std::filesystem::path& dir) const {
  if (recording.count(as_named(dir)) > 0) return true;
  std::error_code ec;
  // A link that no writer named is not followed: renaming it leaves its target where it is.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(dir, ec)) || ec) return false;
  const auto resolved = std::filesystem::canonical(dir, ec);
  return !ec && recording.count(resolved) > 0;
}

RootNamespace& root_namespace(const std::filesystem::path& root) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<RootNamespace>> registry;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(root, ec);
  if (ec) absolute = root;
  // Trailing slashes are dropped so that `/data/` and `/data` share an entry.
  std::string key = absolute.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<RootNamespace>();
  return *slot;
}

std::mutex& namespace_mutex(const std::filesystem::path& root) {
  return root_namespace(root).mutex;
}

}  // namespace tarn
