#include "connection/ftdi/vendor_library.h"

#include <dlfcn.h>

#include <cstring>

namespace tarn::ftdi {

const char* message(LoadError e) {
  switch (e) {
    case LoadError::NotFound: return "the vendor library could not be opened";
    case LoadError::MissingSymbol: return "the vendor library lacks an entry point";
  }
  return "unknown vendor library load error";
}

const char* message(CallError e) {
  switch (e) {
    case CallError::NotLoaded: return "the vendor library is not loaded";
    case CallError::Device: return "the device reported an error";
    case CallError::InvalidHandle: return "FT_INVALID_HANDLE";
    case CallError::DeviceNotFound: return "FT_DEVICE_NOT_FOUND";
    case CallError::DeviceNotOpened: return "FT_DEVICE_NOT_OPENED";
    case CallError::IoError: return "FT_IO_ERROR";
  }
  return "unknown vendor call error";
}

bool gone(CallError e) {
  return e == CallError::InvalidHandle || e == CallError::DeviceNotFound ||
         e == CallError::DeviceNotOpened || e == CallError::IoError;
}

namespace detail {

void* open_library(const std::string& file) {
  // RTLD_LOCAL keeps the vendor's symbols from standing in for anyone else's (both vendor
  // libraries export the same names).
  return ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* symbol(void* library, const char* name) { return ::dlsym(library, name); }

void close_library(void* library) { ::dlclose(library); }

}  // namespace detail

std::string field_text(const char* field, std::size_t size) {
  return std::string(field, ::strnlen(field, size));
}

}  // namespace tarn::ftdi
