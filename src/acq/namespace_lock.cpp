#include "acq/namespace_lock.h"

#include <map>
#include <memory>
#include <string>
#include <system_error>

namespace tarn {

std::mutex& namespace_mutex(const std::filesystem::path& root) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(root, ec);
  if (ec) absolute = root;
  std::string key = absolute.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace tarn
