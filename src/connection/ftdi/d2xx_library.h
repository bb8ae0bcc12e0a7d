// Run-time access to the FTDI D2XX library (USB serial bridges).
//
// Loaded like the D3XX library (vendor_library.h): once per process, first as
// "libftd2xx.so" through the dynamic loader's search path, then from the path in the
// environment variable TARN_D2XX_LIBRARY. The program builds and runs without it; while no
// library is loaded every call below fails like a device error (`CallError::NotLoaded`).
//
// Declarations written from the vendor's documented C interface (Linux x86-64: DWORD/ULONG
// 32-bit, USHORT 16-bit, UCHAR 8-bit, handles pointers, C calling convention); each layout
// and signature is stated once, here.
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

namespace tarn::d2xx {

using ftdi::CallError;
using ftdi::Handle;
using ftdi::LoadError;
using ftdi::Status;

inline constexpr std::uint32_t kOpenBySerialNumber = 1;
inline constexpr std::uint8_t kBits8 = 8;
inline constexpr std::uint8_t kStopBits1 = 0;
inline constexpr std::uint8_t kParityNone = 0;
inline constexpr std::uint16_t kFlowNone = 0x0000;
inline constexpr std::uint16_t kFlowRtsCts = 0x0100;
inline constexpr std::uint32_t kPurgeRx = 1;
inline constexpr std::uint32_t kPurgeTx = 2;
// Flags bit of a device list record: the device is open elsewhere (its texts are empty).
inline constexpr std::uint32_t kFlagOpened = 1;

// One record of the device list as the library fills it. Texts are NUL-terminated when
// shorter than their field.
struct DeviceRecord {
  std::uint32_t flags;
  std::uint32_t type;
  std::uint32_t id;
  std::uint32_t location_id;
  char serial_number[16];
  char description[64];
  Handle handle;
};

// The C entry points. Time limits are milliseconds.
struct EntryPoints {
  Status (*create_device_info_list)(std::uint32_t* count);
  Status (*get_device_info_list)(DeviceRecord* records, std::uint32_t* count);
  Status (*open_ex)(void* arg, std::uint32_t flags, Handle* handle);
  Status (*close)(Handle handle);
  Status (*set_data_characteristics)(Handle handle, std::uint8_t word_length,
                                     std::uint8_t stop_bits, std::uint8_t parity);
  Status (*set_baud_rate)(Handle handle, std::uint32_t baud_rate);
  Status (*set_timeouts)(Handle handle, std::uint32_t read_ms, std::uint32_t write_ms);
  Status (*set_flow_control)(Handle handle, std::uint16_t mode, std::uint8_t xon,
                             std::uint8_t xoff);
  Status (*purge)(Handle handle, std::uint32_t mask);
  Status (*read)(Handle handle, void* buffer, std::uint32_t length, std::uint32_t* read);
  Status (*write)(Handle handle, void* buffer, std::uint32_t length, std::uint32_t* written);
  Status (*get_device_info)(Handle handle, std::uint32_t* type, std::uint32_t* id,
                            char* serial_number, char* description, void* reserved);
};

// The one table of exported names.
inline constexpr std::array<ftdi::EntryPoint<EntryPoints>, 12> kEntryPoints = {
    ftdi::entry<&EntryPoints::create_device_info_list>("FT_CreateDeviceInfoList"),
    ftdi::entry<&EntryPoints::get_device_info_list>("FT_GetDeviceInfoList"),
    ftdi::entry<&EntryPoints::open_ex>("FT_OpenEx"),
    ftdi::entry<&EntryPoints::close>("FT_Close"),
    ftdi::entry<&EntryPoints::set_data_characteristics>("FT_SetDataCharacteristics"),
    ftdi::entry<&EntryPoints::set_baud_rate>("FT_SetBaudRate"),
    ftdi::entry<&EntryPoints::set_timeouts>("FT_SetTimeouts"),
    ftdi::entry<&EntryPoints::set_flow_control>("FT_SetFlowControl"),
    ftdi::entry<&EntryPoints::purge>("FT_Purge"),
    ftdi::entry<&EntryPoints::read>("FT_Read"),
    ftdi::entry<&EntryPoints::write>("FT_Write"),
    ftdi::entry<&EntryPoints::get_device_info>("FT_GetDeviceInfo"),
};

inline constexpr const char* kLibraryName = "libftd2xx.so";
inline constexpr const char* kFallbackVariable = "TARN_D2XX_LIBRARY";

ftdi::VendorLibrary<EntryPoints>& library();
// Loads the process-wide copy unless it is already loaded (which counts as success).
tl::expected<void, LoadError> ensure_d2xx_loaded();
bool is_d2xx_loaded();

// Texts of one listed device (both empty for a device open elsewhere).
struct ListedDevice {
  std::string serial_number;
  std::string description;
};

// The device list in library order (FT_CreateDeviceInfoList, then FT_GetDeviceInfoList).
tl::expected<std::vector<ListedDevice>, CallError> device_list();
// Opens the device with this serial number (FT_OpenEx by serial number).
tl::expected<Handle, CallError> open_by_serial(const std::string& serial_number);
tl::expected<void, CallError> close_device(Handle handle);
tl::expected<void, CallError> set_data_characteristics_8n1(Handle handle);
tl::expected<void, CallError> set_baud_rate(Handle handle, std::uint32_t baud_rate);
tl::expected<void, CallError> set_timeouts(Handle handle, std::uint32_t read_ms,
                                           std::uint32_t write_ms);
// RTS/CTS when `rts_cts`, else none; both handshake characters 0.
tl::expected<void, CallError> set_flow_control(Handle handle, bool rts_cts);
// FT_Purge with kPurgeRx or kPurgeTx.
tl::expected<void, CallError> purge(Handle handle, std::uint32_t mask);
// One FT_Read: returns when `buffer` is full or at the read time limit, with the count read.
tl::expected<std::size_t, CallError> read(Handle handle, std::span<std::uint8_t> buffer);
// One FT_Write; the count the library reports as written.
tl::expected<std::size_t, CallError> write(Handle handle, std::span<const std::uint8_t> data);
// The open device's description text (FT_GetDeviceInfo).
tl::expected<std::string, CallError> description(Handle handle);

}  // namespace tarn::d2xx
