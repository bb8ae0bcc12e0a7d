// Stand-in for the D3XX library, loaded by the tests in place of the vendor's copy: the
// entry points the program resolves, with the same C signatures, over the simulated devices
// of fake_device.h (device list from TARN_FAKE_D3XX_DEVICES). Pipe 0x02 is the simulated
// device's output, 0x82 its input. Built twice: with FT_Create, and without it
// (TARN_FAKE_WITHOUT_CREATE) like a library that cannot open devices by serial number.
//
// Thread safety: every entry point may be called from any thread.
#include "fake_device.h"

namespace {

struct Record {
  std::uint32_t flags;
  std::uint32_t type;
  std::uint32_t id;
  std::uint32_t location_id;
  char serial_number[16];
  char description[32];
  void* handle;
};

constexpr std::uint32_t kTypeFt600 = 600;
constexpr std::uint32_t kId = 0x0403601f;
constexpr std::uint8_t kOutPipe = 0x02;
constexpr std::uint8_t kInPipe = 0x82;

FakeLibrary& fake() {
  static FakeLibrary library("TARN_FAKE_D3XX_DEVICES");
  return library;
}

}  // namespace

TARN_FAKE_EXPORT Status FT_GetDeviceInfoList(Record* records, std::uint32_t* count) {
  TARN_FAKE_CALL("FT_GetDeviceInfoList");
  return fill_device_list(records, count, kTypeFt600, kId);
}

// Unlike the list records, the detail keeps the texts of a device this process has open:
// the link finds its own device by handle and reads its description here.
TARN_FAKE_EXPORT Status FT_GetDeviceInfoDetail(std::uint32_t index, std::uint16_t* flags,
                                               std::uint16_t* type, std::uint32_t* id,
                                               std::uint32_t* location_id, void* serial,
                                               void* description, void** handle) {
  TARN_FAKE_CALL("FT_GetDeviceInfoDetail");
  auto d = fake().listed(index);
  if (!d) return kDeviceNotFound;
  std::string serial_text = d->serial, description_text = d->description;
  if (d->handle != nullptr) {
    if (auto device = fake().device(d->handle)) {
      serial_text = device->entry().serial;
      description_text = device->entry().description;
    }
  }
  if (flags) *flags = static_cast<std::uint16_t>(d->flags);
  if (type) *type = static_cast<std::uint16_t>(kTypeFt600);
  if (id) *id = kId;
  if (location_id) *location_id = d->location;
  if (serial) copy_text(serial, serial_text, 16);
  if (description) copy_text(description, description_text, 32);
  if (handle) *handle = d->handle;
  return kOk;
}

#ifndef TARN_FAKE_WITHOUT_CREATE
TARN_FAKE_EXPORT Status FT_Create(void* arg, std::uint32_t flags, void** handle) {
  TARN_FAKE_CALL("FT_Create");
  if (flags != 1) return kInvalidParameter;  // only by serial number
  return fake().open(static_cast<const char*>(arg), handle);
}
#endif

TARN_FAKE_EXPORT Status FT_Close(void* handle) {
  TARN_FAKE_CALL("FT_Close");
  return fake().close(handle);
}

TARN_FAKE_EXPORT Status FT_SetPipeTimeout(void* handle, std::uint8_t pipe,
                                          std::uint32_t timeout_ms) {
  TARN_FAKE_CALL("FT_SetPipeTimeout");
  auto device = fake().device(handle);
  if (!device) return kInvalidHandle;
  if (pipe == kInPipe) {
    device->read_limit_ms = timeout_ms;
  } else if (pipe == kOutPipe) {
    device->write_limit_ms = timeout_ms;
  } else {
    return kInvalidParameter;
  }
  return kOk;
}

TARN_FAKE_EXPORT Status FT_AbortPipe(void* handle, std::uint8_t pipe) {
  TARN_FAKE_CALL("FT_AbortPipe");
  if (!fake().device(handle)) return kInvalidHandle;
  return pipe == kInPipe || pipe == kOutPipe ? kOk : kInvalidParameter;
}

// A time limit of 0 means the pipe's own.
TARN_FAKE_EXPORT Status FT_WritePipeEx(void* handle, std::uint8_t pipe, std::uint8_t* buffer,
                                       std::uint32_t length, std::uint32_t* transferred,
                                       std::uint32_t timeout_ms) {
  TARN_FAKE_CALL("FT_WritePipeEx");
  auto device = fake().device(handle);
  if (!device) return kInvalidHandle;
  if (pipe != kOutPipe || buffer == nullptr || transferred == nullptr) return kInvalidParameter;
  return device->write(buffer, length, transferred,
                       timeout_ms != 0 ? timeout_ms : device->write_limit_ms.load());
}

TARN_FAKE_EXPORT Status FT_ReadPipeEx(void* handle, std::uint8_t pipe, std::uint8_t* buffer,
                                      std::uint32_t length, std::uint32_t* transferred,
                                      std::uint32_t timeout_ms) {
  TARN_FAKE_CALL("FT_ReadPipeEx");
  auto device = fake().device(handle);
  if (!device) return kInvalidHandle;
  if (pipe != kInPipe || buffer == nullptr || transferred == nullptr) return kInvalidParameter;
  return device->read(buffer, length, transferred,
                      timeout_ms != 0 ? timeout_ms : device->read_limit_ms.load());
}
