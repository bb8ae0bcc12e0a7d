// Figures about the host and this process for the debug endpoint, read from /proc, /sys
// and the file system.
//
// `collect_system_info` blocks for the measuring window (processor usage is the difference
// of two samples taken `window` apart), so call it on a blocking thread, never on a runtime
// thread. The four descriptive texts (system name, kernel version, OS version, host name)
// are read once per process and reused.
//
// Thread safety: `collect_system_info` may run on several threads at once; each call takes
// its own measurement.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace tarn {

struct DiskInfo {
  std::string name;
  std::uint64_t total_space = 0;
  std::uint64_t available_space = 0;
};

struct CpuInfo {
  std::string name;
  std::string brand;
  std::string vendor_id;
  double usage = 0;             // percent busy over the window
  std::uint64_t frequency = 0;  // MHz
};

struct NetworkInfo {
  std::uint64_t total_received = 0;
  std::uint64_t total_transmitted = 0;
};

struct ProcessInfo {
  std::string name;
  std::uint64_t memory = 0;  // resident bytes
  double cpu_usage = 0;      // percent of all processors together (0..100)
  std::uint64_t disk_bytes_written = 0;
  std::uint64_t disk_bytes_read = 0;
  std::uint64_t run_time = 0;  // seconds since the process started
};

struct HostInfo {
  std::optional<std::string> name;
  std::optional<std::string> kernel_version;
  std::optional<std::string> os_version;
  std::optional<std::string> host_name;
  std::vector<DiskInfo> disks;
  std::vector<CpuInfo> cpus;
  std::uint64_t total_memory = 0;
  std::uint64_t used_memory = 0;
  std::uint64_t total_swap = 0;
  std::uint64_t used_swap = 0;
  std::map<std::string, NetworkInfo> networks;
  ProcessInfo process;
  std::uint64_t up_time = 0;
};

enum class SystemInfoError { ProcessUnreadable };
const char* message(SystemInfoError e);

tl::expected<HostInfo, SystemInfoError> collect_system_info(
    std::chrono::milliseconds window = std::chrono::milliseconds(200));

}  // namespace tarn
