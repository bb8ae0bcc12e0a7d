#include "connection/ftdi/d2xx_library.h"

#include <algorithm>

namespace tarn::d2xx {

ftdi::VendorLibrary<EntryPoints>& library() {
  // Built on the first call, and only once even if threads race, as the language guarantees for
  // local statics. Building it opens no library; it just stores the names and the entry table.
  static ftdi::VendorLibrary<EntryPoints> copy(kLibraryName, kFallbackVariable, kEntryPoints);
  return copy;
}

tl::expected<void, LoadError> ensure_d2xx_loaded() { return library().ensure_loaded(); }
bool is_d2xx_loaded() { return library().table() != nullptr; }

namespace {

tl::expected<const EntryPoints*, CallError> table() { return ftdi::loaded_table(library()); }
using ftdi::check;
using ftdi::check_detailed;
using ftdi::clamp_length;

}  // namespace

tl::expected<std::vector<ListedDevice>, CallError> device_list() {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  std::uint32_t count = 0;
  if (auto r = check((*e)->create_device_info_list(&count)); !r) return tl::unexpected(r.error());
  std::vector<DeviceRecord> records(count);
  // With no devices there is no buffer to fill, so the second call is skipped and the result is an
  // empty list.
  if (count > 0) {
    if (auto r = check((*e)->get_device_info_list(records.data(), &count)); !r) {
      return tl::unexpected(r.error());
    }
  }
  // The list may have shrunk between the two calls.
  records.resize(std::min<std::size_t>(count, records.size()));
  std::vector<ListedDevice> out;
  out.reserve(records.size());
  // Records with empty texts are kept, because list_d2xx_devices uses the position in this vector
  // as the device index. The field size bounds each text: a serial number that fills all 16 bytes
  // has no terminator to stop at.
  for (const auto& r : records) {
    out.push_back(ListedDevice{ftdi::field_text(r.serial_number, sizeof r.serial_number),
                               ftdi::field_text(r.description, sizeof r.description)});
  }
  return out;
}

tl::expected<Handle, CallError> open_by_serial(const std::string& serial_number) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  Handle handle = nullptr;
  // The library takes the NUL-terminated text through an untyped pointer and only reads it.
  auto* arg = const_cast<char*>(serial_number.c_str());
  if (auto r = check_detailed((*e)->open_ex(arg, kOpenBySerialNumber, &handle)); !r) {
    return tl::unexpected(r.error());
  }
  if (handle == nullptr) return tl::unexpected(CallError::Device);
  return handle;
}

tl::expected<void, CallError> close_device(Handle handle) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  return check((*e)->close(handle));
}

tl::expected<void, CallError> set_data_characteristics_8n1(Handle handle) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  // The stop-bit argument is a code, not a count: kStopBits1 is 0.
  return check((*e)->set_data_characteristics(handle, kBits8, kStopBits1, kParityNone));
}

tl::expected<void, CallError> set_baud_rate(Handle handle, std::uint32_t baud_rate) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  return check((*e)->set_baud_rate(handle, baud_rate));
}

tl::expected<void, CallError> set_timeouts(Handle handle, std::uint32_t read_ms,
                                           std::uint32_t write_ms) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  return check((*e)->set_timeouts(handle, read_ms, write_ms));
}

tl::expected<void, CallError> set_flow_control(Handle handle, bool rts_cts) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  return check((*e)->set_flow_control(handle, rts_cts ? kFlowRtsCts : kFlowNone, 0, 0));
}

tl::expected<void, CallError> purge(Handle handle, std::uint32_t mask) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  return check((*e)->purge(handle, mask));
}

tl::expected<std::size_t, CallError> read(Handle handle, std::span<std::uint8_t> buffer) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  std::uint32_t got = 0;
  if (auto r = check_detailed((*e)->read(handle, buffer.data(), clamp_length(buffer.size()), &got));
      !r) {
    return tl::unexpected(r.error());
  }
  return std::min<std::size_t>(got, buffer.size());
}

tl::expected<std::size_t, CallError> write(Handle handle, std::span<const std::uint8_t> data) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  std::uint32_t written = 0;
  // The library takes a mutable pointer but only reads the bytes.
  auto* bytes = const_cast<std::uint8_t*>(data.data());
  if (auto r = check_detailed((*e)->write(handle, bytes, clamp_length(data.size()), &written));
      !r) {
    return tl::unexpected(r.error());
  }
  return written;
}

tl::expected<std::string, CallError> description(Handle handle) {
  auto e = table();
  if (!e) return tl::unexpected(e.error());
  std::uint32_t type = 0, id = 0;
  // Both buffers take their sizes, 16 and 64 bytes, from the list record and start zeroed, so a
  // text left unwritten reads as empty. Type, id and serial number are received but dropped.
  char serial[sizeof(DeviceRecord::serial_number)] = {};
  char text[sizeof(DeviceRecord::description)] = {};
  if (auto r = check((*e)->get_device_info(handle, &type, &id, serial, text, nullptr)); !r) {
    return tl::unexpected(r.error());
  }
  return ftdi::field_text(text, sizeof text);
}

}  // namespace tarn::d2xx
