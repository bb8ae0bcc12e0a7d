// Stand-in for the D2XX library, loaded by the tests in place of the vendor's copy: the
// entry points the program resolves, with the same C signatures, over the simulated devices
// of fake_device.h (device list from TARN_FAKE_D2XX_DEVICES).
//
// Thread safety: every entry point may be called from any thread.
#include "fake_device.h"

namespace {

// Answers the FT_ calls from one shared FakeLibrary: the listing calls report its entries,
// FT_OpenEx hands out a handle, and the calls on an open device turn that handle back into a
// device first. An unknown handle therefore gives kInvalidHandle whatever else is wrong with the
// arguments. Time limits are kept on the device and used by later reads and writes, while line
// format, baud rate and flow control are checked but not stored.
struct Record {
  std::uint32_t flags;
  std::uint32_t type;
  std::uint32_t id;
  std::uint32_t location_id;
  // The text sizes, 16 here and 64 below, match the limits passed to copy_text further down, so
  // change them together.
  char serial_number[16];
  char description[64];
  void* handle;
};

constexpr std::uint32_t kTypeFt232r = 5;
constexpr std::uint32_t kId = 0x04036001;

FakeLibrary& fake() {
  // Constructed on the first call, not at load; C++ runs this initialisation once even when
  // threads race, so the entry points share the same devices.
  static FakeLibrary library("TARN_FAKE_D2XX_DEVICES");
  return library;
}

}  // namespace

TARN_FAKE_EXPORT Status FT_GetDeviceInfoList(Record* records, std::uint32_t* count) {
  TARN_FAKE_CALL("FT_GetDeviceInfoList");
  return fill_device_list(records, count, kTypeFt232r, kId);
}

TARN_FAKE_EXPORT Status FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags,
                                               std::uint32_t* type, std::uint32_t* id,
                                               std::uint32_t* location_id, char* serial,
                                               char* description, void** handle) {
  TARN_FAKE_CALL("FT_GetDeviceInfoDetail");
  auto d = fake().listed(index);
  // Leaves before any output is written, so the caller's variables keep their old values.
  if (!d) return kDeviceNotFound;
  // Each output is optional: a null pointer skips that value.
  if (flags) *flags = d->flags;
  if (type) *type = kTypeFt232r;
  if (id) *id = kId;
  if (location_id) *location_id = d->location;
  if (serial) copy_text(serial, d->serial, 16);
  if (description) copy_text(description, d->description, 64);
  if (handle) *handle = d->handle;
  return kOk;
}

TARN_FAKE_EXPORT Status FT_OpenEx(void* arg, std::uint32_t flags, void** handle) {
  TARN_FAKE_CALL("FT_OpenEx");
  if (flags != 1) return kInvalidParameter;  // only by serial number
  return fake().open(static_cast<const char*>(arg), handle);
}

TARN_FAKE_EXPORT Status FT_Close(void* handle) {
  TARN_FAKE_CALL("FT_Close");
  return fake().close(handle);
}

TARN_FAKE_EXPORT Status FT_SetDataCharacteristics(void* handle, std::uint8_t word_length,
                                                  std::uint8_t stop_bits, std::uint8_t parity) {
  TARN_FAKE_CALL("FT_SetDataCharacteristics");
  if (!fake().device(handle)) return kInvalidHandle;
  // The arguments are unsigned, so upper bounds are enough: 8, 0, 0 passes, while 9, 0, 0 or a
  // parity of 5 is refused.
  if ((word_length != 7 && word_length != 8) || stop_bits > 2 || parity > 4) {
    return kInvalidParameter;
  }
  return kOk;
}

TARN_FAKE_EXPORT Status FT_SetBaudRate(void* handle, std::uint32_t baud) {
  TARN_FAKE_CALL("FT_SetBaudRate");
  if (!fake().device(handle)) return kInvalidHandle;
  return baud == 0 ? kInvalidParameter : kOk;
}

TARN_FAKE_EXPORT Status FT_SetTimeouts(void* handle, std::uint32_t read_ms,
                                       std::uint32_t write_ms) {
  TARN_FAKE_CALL("FT_SetTimeouts");
  auto device = fake().device(handle);
  if (!device) return kInvalidHandle;
  // Nothing waits here; FT_Read and FT_Write pass these limits on with each transfer.
  device->read_limit_ms = read_ms;
  device->write_limit_ms = write_ms;
  return kOk;
}

TARN_FAKE_EXPORT Status FT_SetFlowControl(void* handle, std::uint16_t mode, std::uint8_t,
                                          std::uint8_t) {
  TARN_FAKE_CALL("FT_SetFlowControl");
  if (!fake().device(handle)) return kInvalidHandle;
  return mode == 0x0000 || mode == 0x0100 ? kOk : kInvalidParameter;
}

TARN_FAKE_EXPORT Status FT_Purge(void* handle, std::uint32_t mask) {
  TARN_FAKE_CALL("FT_Purge");
  auto device = fake().device(handle);
  if (!device) return kInvalidHandle;
  // Only masks 1, 2 and 3 pass. A mask of 5 has bit 4 set and is refused before anything is
  // purged.
  if (mask == 0 || (mask & ~3u) != 0) return kInvalidParameter;
  if ((mask & 1) != 0) {
    // With mask 3 a failure here returns at once, and the second purge is not tried.
    if (Status s = device->purge(true); s != kOk) return s;
  }
  if ((mask & 2) != 0) return device->purge(false);
  return kOk;
}

TARN_FAKE_EXPORT Status FT_Read(void* handle, void* buffer, std::uint32_t length,
                                std::uint32_t* read) {
  TARN_FAKE_CALL("FT_Read");
  auto device = fake().device(handle);
  if (!device) return kInvalidHandle;
  // Null pointers are refused even for a length of 0.
  if (buffer == nullptr || read == nullptr) return kInvalidParameter;
  return device->read(static_cast<std::uint8_t*>(buffer), length, read, device->read_limit_ms);
}

TARN_FAKE_EXPORT Status FT_Write(void* handle, void* buffer, std::uint32_t length,
                                 std::uint32_t* written) {
  TARN_FAKE_CALL("FT_Write");
  auto device = fake().device(handle);
  if (!device) return kInvalidHandle;
  if (buffer == nullptr || written == nullptr) return kInvalidParameter;
  return device->write(static_cast<const std::uint8_t*>(buffer), length, written,
                       device->write_limit_ms);
}

TARN_FAKE_EXPORT Status FT_GetDeviceInfo(void* handle, std::uint32_t* type, std::uint32_t* id,
                                         char* serial, char* description, void*) {
  TARN_FAKE_CALL("FT_GetDeviceInfo");
  auto device = fake().device(handle);
  if (!device) return kInvalidHandle;
  if (type) *type = kTypeFt232r;
  if (id) *id = kId;
  // Taken from the open device's own entry, whereas FT_GetDeviceInfoDetail copies the texts of the
  // listing.
  if (serial) copy_text(serial, device->entry().serial, 16);
  if (description) copy_text(description, device->entry().description, 64);
  return kOk;
}
