// The simulated vendor libraries of tests/fakes as the C++ tests use them: where they are,
// and their test controls, reached through dlsym on the very copy the program loaded.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarn::testing {

inline const std::string kFakeD2xx = std::string(TARN_FAKES_DIR) + "/fake_ftd2xx.so";
inline const std::string kFakeD3xx = std::string(TARN_FAKES_DIR) + "/fake_ftd3xx.so";
inline const std::string kFakeD3xxWithoutCreate =
    std::string(TARN_FAKES_DIR) + "/fake_ftd3xx_without_create.so";

// Whether the vendor's own library is installed (it would be loaded before the fallback).
inline bool vendor_library_installed(const char* soname) {
  void* h = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) return false;
  ::dlclose(h);
  return true;
}

class FakeControls {
 public:
  // The controls of the copy at `path` (the same copy a load of that path gave).
  explicit FakeControls(const std::string& path)
      : library_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (library_ == nullptr) throw std::runtime_error("cannot load " + path);
    set_devices_ =
        reinterpret_cast<void (*)(const char*)>(::dlsym(library_, "tarn_fake_set_devices"));
    fail_ = reinterpret_cast<void (*)(const char*, int)>(::dlsym(library_, "tarn_fake_fail"));
    calls_ = reinterpret_cast<std::uint32_t (*)(const char*)>(::dlsym(library_, "tarn_fake_calls"));
    vanish_ = reinterpret_cast<void (*)(const char*, int)>(::dlsym(library_, "tarn_fake_vanish"));
    if (!set_devices_ || !fail_ || !calls_ || !vanish_) {
      throw std::runtime_error("no test controls in " + path);
    }
  }
  ~FakeControls() { ::dlclose(library_); }
  FakeControls(const FakeControls&) = delete;
  FakeControls& operator=(const FakeControls&) = delete;

  // "serial|description|path;..." ("!serial": open elsewhere).
  void set_devices(const std::string& list) const { set_devices_(list.c_str()); }
  // The next `times` calls of `entry_point` fail (negative: all; 0: none).
  void fail(const char* entry_point, int times) const { fail_(entry_point, times); }
  std::uint32_t calls(const char* entry_point) const { return calls_(entry_point); }
  // Unplugs the device (its open handles fail for good) or plugs it in again.
  void vanish(const std::string& serial, bool gone) const { vanish_(serial.c_str(), gone ? 1 : 0); }

 private:
  void* library_;
  void (*set_devices_)(const char*) = nullptr;
  void (*fail_)(const char*, int) = nullptr;
  std::uint32_t (*calls_)(const char*) = nullptr;
  void (*vanish_)(const char*, int) = nullptr;
};

}  // namespace tarn::testing
