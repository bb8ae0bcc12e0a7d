#include "connection/ftdi/d3xx_library.h"

#include <algorithm>

namespace tarn::d3xx {

ftdi::VendorLibrary<EntryPoints>& library() {
  // A local static is built once, on first use, even when several threads arrive together. The
  // library itself is opened later, by ensure_loaded.
  static ftdi::VendorLibrary<EntryPoints> copy(kLibraryName, kFallbackVariable, kEntryPoints);
  return copy;
}

tl::expected<void, LoadError> ensure_d3xx_loaded() { return library().ensure_loaded(); }
bool is_d3xx_loaded() { return library().table() != nullptr; }
const EntryPoints* loaded_entry_points() { return library().table(); }

namespace {

tl::expected<const EntryPoints*, CallError> table() { return ftdi::loaded_table(library()); }
using ftdi::check;
using ftdi::check_detailed;
using ftdi::clamp_length;

}  // namespace

// Returns the raw records, whose text fields may lack a terminator; device_info_detail gives the
// texts as strings.
tl::expected<std::vector<DeviceRecord>, CallError> device_info_list() {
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

// The index refers to the list the library built on the last create_device_info_list call, so
// device_info_list has to run first.
tl::expected<DeviceInfo, CallError> device_info_detail(std::uint32_t index) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  std::uint16_t flags = 0, type = 0;
  std::uint32_t id = 0, location = 0;
  // The buffers match the record's 16 and 32 byte fields and start zeroed, so an unwritten text
  // reads as empty. Flags, type, id, location and handle are received only because the call
  // reports them, and are dropped.
  char serial[sizeof(DeviceRecord::serial_number)] = {};
  char description[sizeof(DeviceRecord::description)] = {};
  Handle handle = nullptr;
  if (auto r = check((*e)->get_device_info_detail(index, &flags, &type, &id, &location, serial,
                                                  description, &handle));
      !r) {
    return tl::unexpected(r.error());
  }
  return DeviceInfo{ftdi::field_text(serial, sizeof serial),
                    ftdi::field_text(description, sizeof description)};
}

bool can_open_by_serial() {
  const EntryPoints* e = library().table();
  // False both when no library is loaded and when the loaded one lacks FT_Create, the one entry
  // that may be null in a loaded table.
  return e != nullptr && e->create != nullptr;
}

tl::expected<Handle, CallError> create_by_serial(const std::string& serial_number) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  if ((*e)->create == nullptr) return tl::unexpected(CallError::NotLoaded);
  Handle handle = nullptr;
  // The library takes the NUL-terminated text through an untyped pointer and only reads it.
  auto* arg = const_cast<char*>(serial_number.c_str());
  if (auto r = check_detailed((*e)->create(arg, kOpenBySerialNumber, &handle)); !r) {
    return tl::unexpected(r.error());
  }
  if (handle == nullptr) return tl::unexpected(CallError::Device);
  return handle;
}

tl::expected<std::size_t, CallError> write_pipe(Handle handle, std::uint8_t pipe,
                                                std::span<const std::uint8_t> data) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  std::uint32_t transferred = 0;
  // The library takes a mutable pointer but only reads the bytes.
  auto* bytes = const_cast<std::uint8_t*>(data.data());
  if (auto r = check_detailed(
          (*e)->write_pipe_ex(handle, pipe, bytes, clamp_length(data.size()), &transferred, 0));
      !r) {
    return tl::unexpected(r.error());
  }
  return transferred;
}

tl::expected<std::size_t, CallError> read_pipe(Handle handle, std::uint8_t pipe,
                                               std::span<std::uint8_t> buffer) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  std::uint32_t transferred = 0;
  if (auto r = check_detailed((*e)->read_pipe_ex(handle, pipe, buffer.data(),
                                                 clamp_length(buffer.size()), &transferred, 0));
      !r) {
    return tl::unexpected(r.error());
  }
  return std::min<std::size_t>(transferred, buffer.size());
}

tl::expected<void, CallError> set_pipe_timeout(Handle handle, std::uint8_t pipe,
                                               std::uint32_t timeout_ms) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  // Sets the limit that write_pipe and read_pipe rely on, as both pass 0 for their own time limit.
  return check((*e)->set_pipe_timeout(handle, pipe, timeout_ms));
}

tl::expected<void, CallError> abort_pipe(Handle handle, std::uint8_t pipe) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  return check((*e)->abort_pipe(handle, pipe));
}

tl::expected<void, CallError> close_device(Handle handle) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  return check((*e)->close(handle));
}

}  // namespace tarn::d3xx
