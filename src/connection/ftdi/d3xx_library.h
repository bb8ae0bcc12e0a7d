// Run-time access to the FTDI D3XX library (FT60x USB 3 FIFO bridges).
//
// The library is not linked with the program: `ensure_d3xx_loaded` opens it once per
// process (vendor_library.h), first as "libftd3xx.so" through the dynamic loader's search
// path, then from the path in the environment variable TARN_D3XX_LIBRARY (a fallback copy).
// The calls below go through the resolved table; while no library is loaded each of them
// fails like a device error (`CallError::NotLoaded`), so a caller never needs to check first.
// The open-by-serial-number call is optional: a library without it loads, and
// `create_by_serial` then fails with NotLoaded.
//
// Declarations written from the vendor's documented C interface (Linux x86-64: DWORD/ULONG
// 32-bit, handles pointers, C calling convention); each layout and signature is stated once,
// here, so a correction is one line.
//
// Thread safety: every function may be called from any thread. Loading is serialised; the
// calls themselves take no lock of this unit (a link serialises its own device calls).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "connection/ftdi/vendor_library.h"

namespace tarn::d3xx {

using ftdi::CallError;
using ftdi::Handle;
using ftdi::LoadError;
using ftdi::Status;

inline constexpr std::uint8_t kWritePipe = 0x02;
inline constexpr std::uint8_t kReadPipe = 0x82;
inline constexpr std::uint32_t kOpenBySerialNumber = 1;

// One record of the device list as the library fills it. Texts are NUL-terminated when
// shorter than their field.
struct DeviceRecord {
  std::uint32_t flags;
  std::uint32_t type;
  std::uint32_t id;
  std::uint32_t location_id;
  char serial_number[16];
  char description[32];
  Handle handle;
};

// The C entry points. Time-limit arguments are milliseconds.
struct EntryPoints {
  Status (*create_device_info_list)(std::uint32_t* count);
  Status (*get_device_info_list)(DeviceRecord* records, std::uint32_t* count);
  Status (*get_device_info_detail)(std::uint32_t index, std::uint16_t* flags, std::uint16_t* type,
                                   std::uint32_t* id, std::uint32_t* location_id,
                                   void* serial_number, void* description, Handle* handle);
  Status (*create)(void* arg, std::uint32_t flags, Handle* handle);  // optional
  Status (*write_pipe_ex)(Handle handle, std::uint8_t pipe, std::uint8_t* buffer,
                          std::uint32_t length, std::uint32_t* transferred, std::uint32_t timeout);
  Status (*read_pipe_ex)(Handle handle, std::uint8_t pipe, std::uint8_t* buffer,
                         std::uint32_t length, std::uint32_t* transferred, std::uint32_t timeout);
  Status (*set_pipe_timeout)(Handle handle, std::uint8_t pipe, std::uint32_t timeout_ms);
  Status (*abort_pipe)(Handle handle, std::uint8_t pipe);
  Status (*close)(Handle handle);
};

// The one table of exported names.
inline constexpr std::array<ftdi::EntryPoint<EntryPoints>, 9> kEntryPoints = {
    ftdi::entry<&EntryPoints::create_device_info_list>("FT_CreateDeviceInfoList"),
    ftdi::entry<&EntryPoints::get_device_info_list>("FT_GetDeviceInfoList"),
    ftdi::entry<&EntryPoints::get_device_info_detail>("FT_GetDeviceInfoDetail"),
    ftdi::entry<&EntryPoints::create>("FT_Create", /*required=*/false),
    ftdi::entry<&EntryPoints::write_pipe_ex>("FT_WritePipeEx"),
    ftdi::entry<&EntryPoints::read_pipe_ex>("FT_ReadPipeEx"),
    ftdi::entry<&EntryPoints::set_pipe_timeout>("FT_SetPipeTimeout"),
    ftdi::entry<&EntryPoints::abort_pipe>("FT_AbortPipe"),
    ftdi::entry<&EntryPoints::close>("FT_Close"),
};

inline constexpr const char* kLibraryName = "libftd3xx.so";
inline constexpr const char* kFallbackVariable = "TARN_D3XX_LIBRARY";

// The process-wide copy.
ftdi::VendorLibrary<EntryPoints>& library();
// Loads the process-wide copy unless it is already loaded (which counts as success).
tl::expected<void, LoadError> ensure_d3xx_loaded();
bool is_d3xx_loaded();
// The process-wide table, or nullptr while nothing is loaded.
const EntryPoints* loaded_entry_points();

// Texts of one listed device.
struct DeviceInfo {
  std::string serial_number;
  std::string description;
};

// The device list (FT_CreateDeviceInfoList, then FT_GetDeviceInfoList).
tl::expected<std::vector<DeviceRecord>, CallError> device_info_list();
// The texts of the device at `index` of the list (FT_GetDeviceInfoDetail).
tl::expected<DeviceInfo, CallError> device_info_detail(std::uint32_t index);
// Opens the device with this serial number (FT_Create by serial number); NotLoaded also
// when the library has no such call.
tl::expected<Handle, CallError> create_by_serial(const std::string& serial_number);
bool can_open_by_serial();
// Writes `data` to `pipe` and returns the count transferred (FT_WritePipeEx, time limit 0:
// the pipe's own limit applies).
tl::expected<std::size_t, CallError> write_pipe(Handle handle, std::uint8_t pipe,
                                                std::span<const std::uint8_t> data);
// Reads into `buffer` from `pipe` and returns the count transferred (FT_ReadPipeEx).
tl::expected<std::size_t, CallError> read_pipe(Handle handle, std::uint8_t pipe,
                                               std::span<std::uint8_t> buffer);
tl::expected<void, CallError> set_pipe_timeout(Handle handle, std::uint8_t pipe,
                                               std::uint32_t timeout_ms);
tl::expected<void, CallError> abort_pipe(Handle handle, std::uint8_t pipe);
tl::expected<void, CallError> close_device(Handle handle);

}  // namespace tarn::d3xx
