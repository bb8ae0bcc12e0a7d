// Stand-in for the FTDI D3XX library, loaded by the tests in place of the vendor's copy.
//
// It exports the entry points the program resolves, with the same C signatures. The
// device list comes from the environment variable TARN_FAKE_D3XX_DEVICES, read at each
// FT_CreateDeviceInfoList: entries separated by ';', each "serial|description". There is
// no open call, so no device handle exists; calls on the null handle fail, calls on any
// other handle act as a loopback pipe (what was written can be read back).
//
// Thread safety: every entry point may be called from any thread.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Status = std::uint32_t;
constexpr Status kOk = 0;
constexpr Status kInvalidHandle = 1;
constexpr Status kInvalidParameter = 6;

struct Record {
  std::uint32_t flags;
  std::uint32_t type;
  std::uint32_t id;
  std::uint32_t location_id;
  char serial_number[16];
  char description[32];
  void* handle;
};

struct Device {
  std::string serial;
  std::string description;
};

std::mutex mutex;
std::vector<Device> devices;
std::deque<std::uint8_t> loopback;

std::vector<Device> parse_devices() {
  std::vector<Device> out;
  const char* text = std::getenv("TARN_FAKE_D3XX_DEVICES");
  if (text == nullptr) return out;
  std::string all(text);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(start, end - start);
    std::size_t bar = entry.find('|');
    if (!entry.empty()) {
      out.push_back(bar == std::string::npos ? Device{entry, ""}
                                             : Device{entry.substr(0, bar), entry.substr(bar + 1)});
    }
    start = end + 1;
  }
  return out;
}

void copy_text(char* dest, const std::string& text, std::size_t size) {
  std::memset(dest, 0, size);
  std::memcpy(dest, text.data(), std::min<std::size_t>(text.size(), size));
}

}  // namespace

extern "C" {

Status FT_CreateDeviceInfoList(std::uint32_t* count) {
  if (count == nullptr) return kInvalidParameter;
  std::lock_guard lock(mutex);
  devices = parse_devices();
  *count = static_cast<std::uint32_t>(devices.size());
  return kOk;
}

Status FT_GetDeviceInfoList(Record* records, std::uint32_t* count) {
  if (records == nullptr || count == nullptr) return kInvalidParameter;
  std::lock_guard lock(mutex);
  std::uint32_t n = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(devices.size()));
  for (std::uint32_t i = 0; i < n; ++i) {
    records[i] = Record{};
    records[i].id = 0x0403601f;
    records[i].location_id = i + 1;
    copy_text(records[i].serial_number, devices[i].serial, sizeof records[i].serial_number);
    copy_text(records[i].description, devices[i].description, sizeof records[i].description);
  }
  *count = n;
  return kOk;
}

Status FT_GetDeviceInfoDetail(std::uint32_t index, std::uint16_t* flags, std::uint16_t* type,
                              std::uint32_t* id, std::uint32_t* location_id, void* serial_number,
                              void* description, void** handle) {
  std::lock_guard lock(mutex);
  if (index >= devices.size()) return kInvalidParameter;
  if (flags) *flags = 0;
  if (type) *type = 0;
  if (id) *id = 0x0403601f;
  if (location_id) *location_id = index + 1;
  if (serial_number) copy_text(static_cast<char*>(serial_number), devices[index].serial, 16);
  if (description) copy_text(static_cast<char*>(description), devices[index].description, 32);
  if (handle) *handle = nullptr;
  return kOk;
}

Status FT_WritePipeEx(void* handle, std::uint8_t, std::uint8_t* buffer, std::uint32_t length,
                      std::uint32_t* transferred, std::uint32_t) {
  if (handle == nullptr) return kInvalidHandle;
  std::lock_guard lock(mutex);
  loopback.insert(loopback.end(), buffer, buffer + length);
  if (transferred) *transferred = length;
  return kOk;
}

Status FT_ReadPipeEx(void* handle, std::uint8_t, std::uint8_t* buffer, std::uint32_t length,
                   std::uint32_t* transferred, std::uint32_t) {
  if (handle == nullptr) return kInvalidHandle;
  std::lock_guard lock(mutex);
  std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(loopback.size()));
  std::copy_n(loopback.begin(), n, buffer);
  loopback.erase(loopback.begin(), loopback.begin() + n);
  if (transferred) *transferred = n;
  return kOk;
}

Status FT_SetPipeTimeout(void* handle, std::uint8_t, std::uint32_t) {
  return handle == nullptr ? kInvalidHandle : kOk;
}

Status FT_AbortPipe(void* handle, std::uint8_t) { return handle == nullptr ? kInvalidHandle : kOk; }

Status FT_Close(void* handle) { return handle == nullptr ? kInvalidHandle : kOk; }

}  // extern "C"
