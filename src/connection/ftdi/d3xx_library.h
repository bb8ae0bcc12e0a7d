// Run-time access to the FTDI D3XX library (FT60x USB 3 FIFO bridges).
//
// The library is not linked with the program: `ensure_d3xx_loaded` opens it once per
// process, first as "libftd3xx.so" through the dynamic loader's search path, then from the
// path in the environment variable TARN_D3XX_LIBRARY (a fallback copy), and resolves every
// entry point the links use. A successful load is permanent; a failed one leaves nothing
// behind and may be tried again. The calls below go through the resolved table; while no
// library is loaded each of them fails like a device error (`D3xxError::NotLoaded`), so a
// caller never needs to check first.
//
// Thread safety: every function may be called from any thread. Loading is serialised; the
// calls themselves take no lock of this unit (a link serialises its own device calls).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::d3xx {

// Status of every library call: 0 is success; the program never tells failures apart.
using Status = std::uint32_t;
inline constexpr Status kOk = 0;
using Handle = void*;

inline constexpr std::uint8_t kWritePipe = 0x02;
inline constexpr std::uint8_t kReadPipe = 0x82;

// One record of the device list as the library fills it. Texts are NUL-terminated when
// shorter than their field.
struct DeviceRecord {
  std::uint32_t flags;
  std::uint32_t type;
  std::uint32_t id;
  std::uint32_t location_id;
  char serial_number[32];
  char description[32];
  Handle handle;
};

// The C entry points, resolved by name. Time-limit arguments are milliseconds.
struct EntryPoints {
  Status (*create_device_info_list)(std::uint32_t* count);
  Status (*get_device_info_list)(DeviceRecord* records, std::uint32_t* count);
  Status (*get_device_info_detail)(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type,
                                   std::uint32_t* id, std::uint32_t* location_id,
                                   void* serial_number, void* description, Handle* handle);
  Status (*write_pipe_ex)(Handle handle, std::uint8_t pipe, std::uint8_t* buffer,
                          std::uint32_t length, std::uint32_t* transferred, std::uint32_t timeout);
  Status (*read_pipe)(Handle handle, std::uint8_t pipe, std::uint8_t* buffer,
                      std::uint32_t length, std::uint32_t* transferred, std::uint32_t timeout);
  Status (*set_pipe_timeout)(Handle handle, std::uint8_t pipe, std::uint32_t timeout_ms);
  Status (*abort_pipe)(Handle handle, std::uint8_t pipe);
  Status (*close)(Handle handle);
};

// The exported names, in the order of the fields of `EntryPoints`.
inline constexpr std::array<const char*, 8> kEntryPointNames = {
    "FT_CreateDeviceInfoList", "FT_GetDeviceInfoList", "FT_GetDeviceInfoDetail",
    "FT_WritePipeEx",          "FT_ReadPipe",          "FT_SetPipeTimeout",
    "FT_AbortPipe",            "FT_Close"};

enum class LoadError {
  NotFound,       // no library could be opened
  MissingSymbol,  // a library was opened but lacks an entry point
};
const char* message(LoadError e);

// One opened copy of the library with its resolved entry points; closes it when destroyed.
class Library {
 public:
  // `file` is a soname searched like the dynamic loader does, or a path.
  static tl::expected<Library, LoadError> open(const std::string& file);

  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  ~Library();

  const EntryPoints& entry_points() const { return entry_points_; }
  // Keeps the library mapped for the rest of the process and returns its entry points.
  const EntryPoints* leak() &&;

 private:
  Library(void* handle, const EntryPoints& entry_points)
      : handle_(handle), entry_points_(entry_points) {}
  void* handle_ = nullptr;
  EntryPoints entry_points_{};
};

inline constexpr const char* kLibraryName = "libftd3xx.so";
inline constexpr const char* kFallbackVariable = "TARN_D3XX_LIBRARY";

// Loads the process-wide copy unless it is already loaded (which counts as success).
tl::expected<void, LoadError> ensure_d3xx_loaded();
bool is_d3xx_loaded();
// The process-wide table, or nullptr while nothing is loaded.
const EntryPoints* loaded_entry_points();

enum class D3xxError {
  NotLoaded,  // the library is not loaded
  Device,     // the library reported a failure
};
const char* message(D3xxError e);

// Texts of one listed device.
struct DeviceInfo {
  std::string serial_number;
  std::string description;
};

// The device list (FT_CreateDeviceInfoList, then FT_GetDeviceInfoList).
tl::expected<std::vector<DeviceRecord>, D3xxError> device_info_list();
// The texts of the device at `index` of the list (FT_GetDeviceInfoDetail).
tl::expected<DeviceInfo, D3xxError> device_info_detail(std::uint32_t index);
// Writes `data` to `pipe` and returns the count transferred (FT_WritePipeEx).
tl::expected<std::size_t, D3xxError> write_pipe(Handle handle, std::uint8_t pipe,
                                                std::span<const std::uint8_t> data);
// Reads into `buffer` from `pipe` and returns the count transferred (FT_ReadPipe).
tl::expected<std::size_t, D3xxError> read_pipe(Handle handle, std::uint8_t pipe,
                                               std::span<std::uint8_t> buffer);
tl::expected<void, D3xxError> set_pipe_timeout(Handle handle, std::uint8_t pipe,
                                               std::uint32_t timeout_ms);
tl::expected<void, D3xxError> abort_pipe(Handle handle, std::uint8_t pipe);
tl::expected<void, D3xxError> close_device(Handle handle);

// The text of a fixed-size, possibly unterminated character field.
std::string field_text(const char* field, std::size_t size);

}  // namespace tarn::d3xx
