// The simulated FTDI device layer shared by the stand-in D2XX and D3XX libraries
// (fake_ftd2xx.cpp, fake_ftd3xx.cpp); each library includes it once and gets a state of its own.
//
// Devices. The list is read from an environment variable (TARN_FAKE_D2XX_DEVICES or
// TARN_FAKE_D3XX_DEVICES) whenever the list is created or a device is opened, unless a test
// has set one through `tarn_fake_set_devices`: entries separated by ';', each
// "serial|description|path" (description and path optional). A serial number starting with
// '!' names a device open elsewhere (listed with flags bit 0 and empty texts; opening fails).
// A device this library has open is listed the same way, and a second open of it fails.
//
// Data. A device with a path opens that file (a pseudo-terminal whose far end plays the
// board) in raw mode: writes go to it and reads come from it. A device without a path is a
// loopback: what is written is read back. A read returns when the buffer is full or when its
// time limit has passed, with what arrived meanwhile, and sleeps in the kernel while it waits.
//
// Failures on demand. TARN_FAKE_FAIL (read once, at the library's first call) lists entry
// points that always fail, separated by ','; `tarn_fake_fail(name, times)` makes the next
// `times` calls of one entry point fail (negative: every call; 0: none). `tarn_fake_calls`
// counts the calls of an entry point, failed ones included. Tests reach these through dlsym,
// so they never need setenv while library threads run.
//
// Unplugging on demand. `tarn_fake_vanish(serial, 1)` makes a device go away as an unplugged
// one does: it leaves the list, opening it fails with FT_DEVICE_NOT_FOUND, and every read,
// write and purge on a handle opened before fails with FT_IO_ERROR for good (that handle
// stays dead until it is closed). `tarn_fake_vanish(serial, 0)` plugs it in again: it is
// listed and opens as a new device.
//
// Thread safety: every entry point may be called from any thread; calls on one handle may
// overlap, and a handle is not closed while one of its calls runs (the shared pointer keeps
// the device alive until that call returns).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#define TARN_FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Status = std::uint32_t;
constexpr Status kOk = 0;
constexpr Status kInvalidHandle = 1;
constexpr Status kDeviceNotFound = 2;
constexpr Status kDeviceNotOpened = 3;
constexpr Status kIoError = 4;
constexpr Status kInvalidParameter = 6;
constexpr Status kOtherError = 18;

constexpr std::uint32_t kFlagOpened = 1;

struct DeviceEntry {
  std::string serial;
  std::string description;
  std::string path;
  bool open_elsewhere = false;
};

std::vector<DeviceEntry> parse_devices(const std::string& all) {
  std::vector<DeviceEntry> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    const std::string item = all.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    DeviceEntry d;
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
      const std::size_t bar = item.find('|', from);
      parts.push_back(item.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    d.serial = parts[0];
    if (!d.serial.empty() && d.serial[0] == '!') {
      d.open_elsewhere = true;
      d.serial.erase(0, 1);
    }
    if (parts.size() > 1) d.description = parts[1];
    if (parts.size() > 2) d.path = parts[2];
    out.push_back(std::move(d));
  }
  return out;
}

void copy_text(void* dest, const std::string& text, std::size_t size) {
  std::memset(dest, 0, size);
  std::memcpy(dest, text.data(), std::min(text.size(), size));
}

using Clock = std::chrono::steady_clock;

// One open device: a pseudo-terminal (or other file) or a loopback queue.
class OpenDevice {
 public:
  OpenDevice(DeviceEntry entry, int fd) : entry_(std::move(entry)), fd_(fd) {}
  ~OpenDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;

  const DeviceEntry& entry() const { return entry_; }

  // Set when the device is unplugged: the handle never works again.
  std::atomic<bool> dead{false};

  // Time limits of reads and writes that name none (ms); the vendor's default is long.
  std::atomic<std::uint32_t> read_limit_ms{5000};
  std::atomic<std::uint32_t> write_limit_ms{5000};

  // Up to `length` bytes, returning when full or after `limit_ms`.
  Status read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* got,
              std::uint32_t limit_ms) {
    *got = 0;
    if (dead) return kIoError;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    if (fd_ < 0) {
      std::unique_lock lock(mutex_);
      arrived_.wait_until(lock, deadline, [&] { return loopback_.size() >= length; });
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(length, loopback_.size()));
      std::copy_n(loopback_.begin(), n, buffer);
      loopback_.erase(loopback_.begin(), loopback_.begin() + n);
      *got = n;
      return kOk;
    }
    while (*got < length) {
      if (dead) return kIoError;
      const ssize_t n = ::read(fd_, buffer + *got, length - *got);
      if (n > 0) {
        *got += static_cast<std::uint32_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return kIoError;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return kIoError;
      // A pseudo-terminal whose far end is closed reports POLLHUP at once: wait out the limit
      // instead of spinning, as a quiet device would.
      if (ready > 0 && (p.revents & POLLIN) == 0) {
        const auto rest = deadline - Clock::now();
        if (rest.count() > 0) {
          const auto ms = std::chrono::ceil<std::chrono::milliseconds>(rest).count();
          ::poll(nullptr, 0, static_cast<int>(ms));
        }
        break;
      }
    }
    return kOk;
  }

  Status write(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t* written,
               std::uint32_t limit_ms) {
    *written = 0;
    if (dead) return kIoError;
    if (fd_ < 0) {
      {
        std::lock_guard lock(mutex_);
        loopback_.insert(loopback_.end(), bytes, bytes + length);
      }
      arrived_.notify_all();
      *written = length;
      return kOk;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (*written < length) {
      const ssize_t n = ::write(fd_, bytes + *written, length - *written);
      if (n > 0) {
        *written += static_cast<std::uint32_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return kIoError;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return kIoError;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return kOk;
  }

  // Discards what waits to be read (`input`) or to be sent.
  Status purge(bool input) {
    if (dead) return kIoError;
    if (fd_ < 0) {
      if (input) {
        std::lock_guard lock(mutex_);
        loopback_.clear();
      }
      return kOk;
    }
    if (::isatty(fd_) && ::tcflush(fd_, input ? TCIFLUSH : TCOFLUSH) != 0) return kIoError;
    return kOk;
  }

 private:
  DeviceEntry entry_;
  int fd_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::uint8_t> loopback_;
};

// The library's whole state.
class FakeLibrary {
 public:
  explicit FakeLibrary(const char* devices_variable) : devices_variable_(devices_variable) {
    if (const char* always = std::getenv("TARN_FAKE_FAIL")) {
      std::string all(always);
      std::size_t start = 0;
      while (start <= all.size()) {
        std::size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        if (end > start) failures_[all.substr(start, end - start)] = -1;
        start = end + 1;
      }
    }
  }

  // Counts the call and says whether it is to fail.
  bool fails(const char* entry_point) {
    std::lock_guard lock(mutex_);
    ++calls_[entry_point];
    auto it = failures_.find(entry_point);
    if (it == failures_.end() || it->second == 0) return false;
    if (it->second > 0) --it->second;
    return true;
  }

  void set_failures(const char* entry_point, int times) {
    std::lock_guard lock(mutex_);
    failures_[entry_point] = times;
  }
  std::uint32_t calls(const char* entry_point) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(entry_point);
    return it == calls_.end() ? 0 : it->second;
  }
  void set_devices(const char* list) {
    std::lock_guard lock(mutex_);
    if (list == nullptr) {
      configured_.reset();
    } else {
      configured_ = std::string(list);
    }
  }

  // Rereads the device list; its size.
  std::uint32_t create_list() {
    std::lock_guard lock(mutex_);
    listed_ = current_devices();
    return static_cast<std::uint32_t>(listed_.size());
  }

  // One listed device as a record sees it: texts empty when open anywhere.
  struct Listed {
    std::uint32_t flags;
    std::string serial;
    std::string description;
    std::uint32_t location;
    void* handle;
  };
  std::optional<Listed> listed(std::uint32_t index) {
    std::lock_guard lock(mutex_);
    if (index >= listed_.size()) return std::nullopt;
    const DeviceEntry& d = listed_[index];
    void* handle = nullptr;
    for (const auto& [h, device] : open_) {
      if (device->entry().serial == d.serial) handle = h;
    }
    const bool opened = d.open_elsewhere || handle != nullptr;
    return Listed{opened ? kFlagOpened : 0u, opened ? std::string() : d.serial,
                  opened ? std::string() : d.description, index + 1, handle};
  }
  std::uint32_t listed_count() {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(listed_.size());
  }

  // Unplugs (`gone`) or plugs in again the device with `serial`.
  void vanish(const std::string& serial, bool gone) {
    std::lock_guard lock(mutex_);
    if (!gone) {
      vanished_.erase(serial);
      return;
    }
    vanished_.insert(serial);
    for (const auto& [h, device] : open_) {
      if (device->entry().serial == serial) device->dead = true;
    }
  }

  Status open(const char* serial, void** handle) {
    if (serial == nullptr || handle == nullptr) return kInvalidParameter;
    std::lock_guard lock(mutex_);
    const auto devices = current_devices();
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const DeviceEntry& d) { return d.serial == serial; });
    if (it == devices.end()) return kDeviceNotFound;
    if (it->open_elsewhere) return kDeviceNotOpened;
    for (const auto& [h, device] : open_) {
      if (device->entry().serial == serial) return kDeviceNotOpened;
    }
    int fd = -1;
    if (!it->path.empty()) {
      fd = ::open(it->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return kDeviceNotOpened;
      termios tio{};
      if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
      }
    }
    auto device = std::make_shared<OpenDevice>(*it, fd);
    void* key = device.get();
    open_.emplace(key, std::move(device));
    *handle = key;
    return kOk;
  }

  Status close(void* handle) {
    std::shared_ptr<OpenDevice> gone;
    std::lock_guard lock(mutex_);
    auto it = open_.find(handle);
    if (it == open_.end()) return kInvalidHandle;
    gone = std::move(it->second);
    open_.erase(it);
    return kOk;
  }

  std::shared_ptr<OpenDevice> device(void* handle) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(handle);
    return it == open_.end() ? nullptr : it->second;
  }

 private:
  std::vector<DeviceEntry> current_devices() const {
    const char* text = std::getenv(devices_variable_);
    auto devices =
        parse_devices(configured_ ? *configured_ : std::string(text != nullptr ? text : ""));
    std::erase_if(devices, [&](const DeviceEntry& d) { return vanished_.count(d.serial) != 0; });
    return devices;
  }

  const char* devices_variable_;
  std::mutex mutex_;
  std::optional<std::string> configured_;
  std::vector<DeviceEntry> listed_;
  std::map<void*, std::shared_ptr<OpenDevice>> open_;
  std::map<std::string, int> failures_;
  std::map<std::string, std::uint32_t> calls_;
  std::set<std::string> vanished_;
};

FakeLibrary& fake();

}  // namespace

// The test controls, alike in both libraries.
TARN_FAKE_EXPORT void tarn_fake_set_devices(const char* list) { fake().set_devices(list); }
TARN_FAKE_EXPORT void tarn_fake_fail(const char* entry_point, int times) {
  fake().set_failures(entry_point, times);
}
TARN_FAKE_EXPORT std::uint32_t tarn_fake_calls(const char* entry_point) {
  return fake().calls(entry_point);
}
TARN_FAKE_EXPORT void tarn_fake_vanish(const char* serial, int gone) {
  fake().vanish(serial, gone != 0);
}

// Counts the call of the entry point it starts, and fails it when asked to.
#define TARN_FAKE_CALL(name)                    \
  do {                                          \
    if (fake().fails(name)) return kOtherError; \
  } while (0)

// The list calls, alike in both libraries but for the record layout and the device type.
TARN_FAKE_EXPORT Status FT_CreateDeviceInfoList(std::uint32_t* count) {
  TARN_FAKE_CALL("FT_CreateDeviceInfoList");
  if (count == nullptr) return kInvalidParameter;
  *count = fake().create_list();
  return kOk;
}

namespace {

template <class Record>
Status fill_device_list(Record* records, std::uint32_t* count, std::uint32_t type,
                        std::uint32_t id) {
  if (records == nullptr || count == nullptr) return kInvalidParameter;
  const std::uint32_t n = std::min(*count, fake().listed_count());
  for (std::uint32_t i = 0; i < n; ++i) {
    auto d = fake().listed(i);
    if (!d) return kOtherError;
    Record& r = records[i];
    r = Record{};
    r.flags = d->flags;
    r.type = type;
    r.id = id;
    r.location_id = d->location;
    copy_text(r.serial_number, d->serial, sizeof r.serial_number);
    copy_text(r.description, d->description, sizeof r.description);
    r.handle = d->handle;
  }
  *count = n;
  return kOk;
}

}  // namespace
