#include "connection/ftdi/d3xx_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

namespace tarn::d3xx {

const char* message(LoadError e) {
  switch (e) {
    case LoadError::NotFound:
      return "the D3XX library could not be opened";
    case LoadError::MissingSymbol:
      return "the D3XX library lacks an entry point";
  }
  return "unknown D3XX load error";
}

const char* message(D3xxError e) {
  switch (e) {
    case D3xxError::NotLoaded:
      return "the D3XX library is not loaded";
    case D3xxError::Device:
      return "the D3XX device reported an error";
  }
  return "unknown D3XX error";
}

namespace {

template <class Fn>
bool resolve(void* handle, const char* name, Fn& slot) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) return false;
  slot = reinterpret_cast<Fn>(symbol);
  return true;
}

}  // namespace

tl::expected<Library, LoadError> Library::open(const std::string& file) {
  if (file.empty()) return tl::unexpected(LoadError::NotFound);
  // RTLD_LOCAL keeps the vendor's symbols from standing in for anyone else's.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return tl::unexpected(LoadError::NotFound);
  EntryPoints e{};
  const auto& n = kEntryPointNames;
  bool ok = resolve(handle, n[0], e.create_device_info_list) &&
            resolve(handle, n[1], e.get_device_info_list) &&
            resolve(handle, n[2], e.get_device_info_detail) &&
            resolve(handle, n[3], e.write_pipe_ex) && resolve(handle, n[4], e.read_pipe) &&
            resolve(handle, n[5], e.set_pipe_timeout) && resolve(handle, n[6], e.abort_pipe) &&
            resolve(handle, n[7], e.close);
  if (!ok) {
    ::dlclose(handle);
    return tl::unexpected(LoadError::MissingSymbol);
  }
  return Library(handle, e);
}

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), entry_points_(other.entry_points_) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    entry_points_ = other.entry_points_;
  }
  return *this;
}

Library::~Library() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

const EntryPoints* Library::leak() && {
  handle_ = nullptr;
  return new EntryPoints(entry_points_);
}

namespace {

std::mutex load_mutex;
// Written once under load_mutex; read without a lock by every call.
std::atomic<const EntryPoints*> loaded{nullptr};

}  // namespace

tl::expected<void, LoadError> ensure_d3xx_loaded() {
  if (loaded.load(std::memory_order_acquire) != nullptr) return {};
  std::lock_guard lock(load_mutex);
  if (loaded.load(std::memory_order_acquire) != nullptr) return {};
  auto library = Library::open(kLibraryName);
  if (!library) {
    const char* fallback = std::getenv(kFallbackVariable);
    auto second = Library::open(fallback != nullptr ? fallback : "");
    // A library that exists but lacks entry points says more than one that is absent.
    if (!second) {
      return tl::unexpected(library.error() == LoadError::MissingSymbol ? library.error()
                                                                        : second.error());
    }
    library = std::move(second);
  }
  loaded.store(std::move(*library).leak(), std::memory_order_release);
  return {};
}

bool is_d3xx_loaded() { return loaded.load(std::memory_order_acquire) != nullptr; }

const EntryPoints* loaded_entry_points() { return loaded.load(std::memory_order_acquire); }

std::string field_text(const char* field, std::size_t size) {
  return std::string(field, ::strnlen(field, size));
}

namespace {

tl::expected<const EntryPoints*, D3xxError> table() {
  const EntryPoints* e = loaded.load(std::memory_order_acquire);
  if (e == nullptr) return tl::unexpected(D3xxError::NotLoaded);
  return e;
}

tl::expected<void, D3xxError> check(Status status) {
  if (status != kOk) return tl::unexpected(D3xxError::Device);
  return {};
}

// Transfers are bounded by the library's 32-bit length argument.
std::uint32_t clamp_length(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

tl::expected<std::vector<DeviceRecord>, D3xxError> device_info_list() {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  std::uint32_t count = 0;
  if (auto r = check((*e)->create_device_info_list(&count)); !r) return tl::unexpected(r.error());
  std::vector<DeviceRecord> records(count);
  if (count == 0) return records;
  if (auto r = check((*e)->get_device_info_list(records.data(), &count)); !r) {
    return tl::unexpected(r.error());
  }
  // The list may have shrunk between the two calls.
  records.resize(std::min<std::size_t>(count, records.size()));
  return records;
}

tl::expected<DeviceInfo, D3xxError> device_info_detail(std::uint32_t index) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  std::uint32_t flags = 0, type = 0, id = 0, location = 0;
  char serial[32] = {};
  char description[32] = {};
  Handle handle = nullptr;
  if (auto r = check((*e)->get_device_info_detail(index, &flags, &type, &id, &location, serial,
                                                  description, &handle));
      !r) {
    return tl::unexpected(r.error());
  }
  return DeviceInfo{field_text(serial, sizeof serial), field_text(description, sizeof description)};
}

tl::expected<std::size_t, D3xxError> write_pipe(Handle handle, std::uint8_t pipe,
                                                std::span<const std::uint8_t> data) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  std::uint32_t transferred = 0;
  // The library takes a mutable pointer but only reads the bytes.
  auto* bytes = const_cast<std::uint8_t*>(data.data());
  if (auto r = check((*e)->write_pipe_ex(handle, pipe, bytes, clamp_length(data.size()),
                                         &transferred, 0));
      !r) {
    return tl::unexpected(r.error());
  }
  return transferred;
}

tl::expected<std::size_t, D3xxError> read_pipe(Handle handle, std::uint8_t pipe,
                                               std::span<std::uint8_t> buffer) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  std::uint32_t transferred = 0;
  if (auto r = check((*e)->read_pipe(handle, pipe, buffer.data(), clamp_length(buffer.size()),
                                     &transferred, 0));
      !r) {
    return tl::unexpected(r.error());
  }
  return std::min<std::size_t>(transferred, buffer.size());
}

tl::expected<void, D3xxError> set_pipe_timeout(Handle handle, std::uint8_t pipe,
                                               std::uint32_t timeout_ms) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  return check((*e)->set_pipe_timeout(handle, pipe, timeout_ms));
}

tl::expected<void, D3xxError> abort_pipe(Handle handle, std::uint8_t pipe) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  return check((*e)->abort_pipe(handle, pipe));
}

tl::expected<void, D3xxError> close_device(Handle handle) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  return check((*e)->close(handle));
}

}  // namespace tarn::d3xx
