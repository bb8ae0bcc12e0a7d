// Run-time loading of an FTDI vendor library (D2XX or D3XX) and resolution of its entry
// points from one table.
//
// A library is described once: the soname searched through the dynamic loader, the
// environment variable that names a fallback copy, and a table of entry points (exported
// name, the field of the caller's function-pointer struct it fills, whether it must be
// present). `VendorLibrary<Table>` loads it at most once per process: first by soname, then
// from the fallback path; a library lacking a required entry point is refused and closed.
// A successful load is permanent (the library stays mapped for the rest of the process); a
// failed one leaves nothing behind and may be tried again. Optional entry points that are
// missing stay null.
//
// Thread safety: every member may be called from any thread; loading is serialised, reading
// the loaded table takes no lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace tarn::ftdi {

// Status of every vendor call: 0 is success; the program never tells failures apart.
using Status = std::uint32_t;
inline constexpr Status kOk = 0;
using Handle = void*;

enum class LoadError {
  NotFound,       // no library could be opened
  MissingSymbol,  // a library was opened but lacks a required entry point
};
const char* message(LoadError e);

// The struct and the field type of a pointer to data member.
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

// One row of an entry-point table: the exported name and how to store the resolved address
// into the field of `Table` it belongs to.
template <class Table>
struct EntryPoint {
  const char* name;
  void (*assign)(Table& table, void* address);
  bool required;
};

// The row for field `Member` of `Table`, e.g. entry<&Table::close>("FT_Close").
template <auto Member>
constexpr auto entry(const char* name, bool required = true) {
  return EntryPoint<typename MemberOf<decltype(Member)>::Class>{
      name,
      [](typename MemberOf<decltype(Member)>::Class& table, void* address) {
        table.*Member = reinterpret_cast<typename MemberOf<decltype(Member)>::Type>(address);
      },
      required};
}

namespace detail {
// dlopen with RTLD_NOW | RTLD_LOCAL; nullptr when the file cannot be loaded.
void* open_library(const std::string& file);
void* symbol(void* library, const char* name);
void close_library(void* library);
}  // namespace detail

// One opened copy of a library with its resolved table; closes it when destroyed unless
// leaked into the process-wide slot.
template <class Table>
class LibraryCopy {
 public:
  // `file` is a soname searched like the dynamic loader does, or a path.
  static tl::expected<LibraryCopy, LoadError> open(const std::string& file,
                                                   std::span<const EntryPoint<Table>> entries) {
    if (file.empty()) return tl::unexpected(LoadError::NotFound);
    void* library = detail::open_library(file);
    if (library == nullptr) return tl::unexpected(LoadError::NotFound);
    Table table{};
    for (const auto& e : entries) {
      void* address = detail::symbol(library, e.name);
      if (address == nullptr) {
        if (!e.required) continue;
        detail::close_library(library);
        return tl::unexpected(LoadError::MissingSymbol);
      }
      e.assign(table, address);
    }
    return LibraryCopy(library, table);
  }

  LibraryCopy(LibraryCopy&& other) noexcept
      : library_(std::exchange(other.library_, nullptr)), table_(other.table_) {}
  LibraryCopy& operator=(LibraryCopy&& other) noexcept {
    if (this != &other) {
      if (library_ != nullptr) detail::close_library(library_);
      library_ = std::exchange(other.library_, nullptr);
      table_ = other.table_;
    }
    return *this;
  }
  ~LibraryCopy() {
    if (library_ != nullptr) detail::close_library(library_);
  }

  const Table& table() const { return table_; }
  // Keeps the library mapped for the rest of the process and returns its table.
  const Table* leak() && {
    library_ = nullptr;
    return new Table(table_);
  }

 private:
  LibraryCopy(void* library, const Table& table) : library_(library), table_(table) {}
  void* library_ = nullptr;
  Table table_{};
};

// The process-wide copy of one vendor library.
template <class Table>
class VendorLibrary {
 public:
  constexpr VendorLibrary(const char* soname, const char* fallback_variable,
                          std::span<const EntryPoint<Table>> entries)
      : soname_(soname), fallback_variable_(fallback_variable), entries_(entries) {}

  // Loads the library unless it is loaded already (which counts as success). When neither
  // copy loads, a library that exists but lacks entry points is the error reported.
  tl::expected<void, LoadError> ensure_loaded() {
    if (loaded_.load(std::memory_order_acquire) != nullptr) return {};
    std::lock_guard lock(mutex_);
    if (loaded_.load(std::memory_order_acquire) != nullptr) return {};
    auto library = LibraryCopy<Table>::open(soname_, entries_);
    if (!library) {
      const char* fallback = std::getenv(fallback_variable_);
      auto second = LibraryCopy<Table>::open(fallback != nullptr ? fallback : "", entries_);
      if (!second) {
        return tl::unexpected(library.error() == LoadError::MissingSymbol ? library.error()
                                                                          : second.error());
      }
      library = std::move(second);
    }
    loaded_.store(std::move(*library).leak(), std::memory_order_release);
    return {};
  }

  // The loaded table, or nullptr while nothing is loaded.
  const Table* table() const { return loaded_.load(std::memory_order_acquire); }
  const char* soname() const { return soname_; }
  const char* fallback_variable() const { return fallback_variable_; }
  std::span<const EntryPoint<Table>> entries() const { return entries_; }

 private:
  const char* soname_;
  const char* fallback_variable_;
  std::span<const EntryPoint<Table>> entries_;
  std::mutex mutex_;
  std::atomic<const Table*> loaded_{nullptr};
};

// Why a vendor call failed: no library loaded, or the library reported a failure. Opens and
// data transfers (`check_detailed`) also tell the failures that mean the device is no longer
// there (unplugged, powered off, its handle gone), so that a reader can tell a lost link
// from a hiccup, and an open can say why it failed; every other call reports any failure as
// Device.
enum class CallError {
  NotLoaded,
  Device,
  InvalidHandle,    // FT_INVALID_HANDLE
  DeviceNotFound,   // FT_DEVICE_NOT_FOUND
  DeviceNotOpened,  // FT_DEVICE_NOT_OPENED
  IoError,          // FT_IO_ERROR
};
// A fixed text; the device-gone kinds give the library's status name, e.g. "FT_IO_ERROR".
const char* message(CallError e);
// Whether `e` says that the device has gone away.
bool gone(CallError e);

inline tl::expected<void, CallError> check(Status status) {
  if (status != kOk) return tl::unexpected(CallError::Device);
  return {};
}

// As `check`, for opens, reads and writes: the statuses of a missing or vanished device get
// kinds of their own.
inline tl::expected<void, CallError> check_detailed(Status status) {
  switch (status) {
    case kOk: return {};
    case 1: return tl::unexpected(CallError::InvalidHandle);
    case 2: return tl::unexpected(CallError::DeviceNotFound);
    case 3: return tl::unexpected(CallError::DeviceNotOpened);
    case 4: return tl::unexpected(CallError::IoError);
    default: return tl::unexpected(CallError::Device);
  }
}

// The loaded table of `library`, or NotLoaded.
template <class Table>
tl::expected<const Table*, CallError> loaded_table(const VendorLibrary<Table>& library) {
  const Table* table = library.table();
  if (table == nullptr) return tl::unexpected(CallError::NotLoaded);
  return table;
}

// Transfers are bounded by the libraries' 32-bit length arguments.
inline std::uint32_t clamp_length(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFFu));
}

// The text of a fixed-size, possibly unterminated character field.
std::string field_text(const char* field, std::size_t size);

}  // namespace tarn::ftdi
