/*
 * Collects host and process figures from Linux's /proc files and a few system calls. Processor
 * usage comes from counters that only grow, so `collect_system_info` samples them, blocks its
 * thread for the window, samples again and works on the differences; the other figures are read
 * once, after the window. An unreadable process sample fails the whole collection, while other
 * files that cannot be opened leave their figures empty or zero.
 */
#include "system/system_info.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace tarn {

namespace {

// A file that cannot be opened gives an empty string, which the line parsers below treat as having
// no entries.
std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct CpuSample {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// Per-processor counters from /proc/stat, in processor order ("cpu0", "cpu1", ...).
std::vector<CpuSample> sample_cpus() {
  std::vector<CpuSample> out;
  std::istringstream in(read_file("/proc/stat"));
  std::string line;
  while (std::getline(in, line)) {
    // Keeps "cpu0", "cpu1" and so on; the line summing all processors has a space after "cpu" and
    // is skipped.
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    std::uint64_t v[10] = {};
    for (auto& x : v) fields >> x;
    CpuSample s;
    for (auto x : v) s.total += x;
    // The columns are user, nice, system, idle, iowait, irq, softirq, steal, guest and guest_nice.
    // With user 100, of which guest 30, and idle 50, the sum 180 becomes a total of 150 and a busy
    // time of 100.
    s.total -= v[8] + v[9];          // guest time is already part of user time
    s.busy = s.total - v[3] - v[4];  // minus idle and iowait
    out.push_back(s);
  }
  return out;
}

struct ProcessSample {
  std::uint64_t ticks = 0;  // user + system
  std::uint64_t start_ticks = 0;
};

tl::expected<ProcessSample, SystemInfoError> sample_process() {
  std::string stat = read_file("/proc/self/stat");
  // The command name is in parentheses and may hold spaces: count fields after it.
  auto close = stat.rfind(')');
  // Also the path taken when the file could not be read, since the text is then empty.
  if (close == std::string::npos) return tl::unexpected(SystemInfoError::ProcessUnreadable);
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  std::string x;
  while (fields >> x) f.push_back(x);
  // Field 3 of the full line is f[0]; utime 14, stime 15, starttime 22.
  if (f.size() < 20) return tl::unexpected(SystemInfoError::ProcessUnreadable);
  ProcessSample s;
  // Field n of the full line is f[n - 3], so 14, 15 and 22 are f[11], f[12] and f[19], all within
  // the size checked above.
  s.ticks = std::stoull(f[11]) + std::stoull(f[12]);
  s.start_ticks = std::stoull(f[19]);
  return s;
}

// A window too short for the counters to move gives a whole of zero, answered as 0 instead of
// dividing by it.
double percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// Splits each line at its first separator and trims blanks and double quotes from both sides:
// VERSION_ID="12" gives the value 12. Lines without a separator are skipped, and the first of two
// equal keys wins.
std::map<std::string, std::string> key_values(const std::string& text, char separator) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto pos = line.find(separator);
    if (pos == std::string::npos) continue;
    auto trim = [](std::string s) {
      auto b = s.find_first_not_of(" \t\"");
      auto e = s.find_last_not_of(" \t\"");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    out.emplace(trim(line.substr(0, pos)), trim(line.substr(pos + 1)));
  }
  return out;
}

// Parsing stops at the blank before the unit, so "2048 kB" gives 2097152 bytes; a missing key
// counts as 0.
std::uint64_t kb_value(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  return std::strtoull(it->second.c_str(), nullptr, 10) * 1024;
}

struct Texts {
  std::optional<std::string> name, kernel_version, os_version, host_name;
};

// Read once, on the first call, and kept for the life of the process, so a host name changed later
// is not picked up.
const Texts& texts() {
  static const Texts t = [] {
    Texts t;
    auto release = key_values(read_file("/etc/os-release"), '=');
    if (auto it = release.find("NAME"); it != release.end()) t.name = it->second;
    if (auto it = release.find("VERSION_ID"); it != release.end()) t.os_version = it->second;
    struct utsname u {};
    if (::uname(&u) == 0) {
      t.kernel_version = u.release;
      t.host_name = u.nodename;
      if (!t.name) t.name = u.sysname;
    }
    return t;
  }();
  return t;
}

std::vector<CpuInfo> describe_cpus(std::size_t count) {
  std::vector<CpuInfo> cpus(count);
  std::istringstream in(read_file("/proc/cpuinfo"));
  std::string line;
  // Each processor's block opens with its "processor" line, and this index carries over to the
  // lines that follow; -1 drops whatever comes before the first block.
  long index = -1;
  while (std::getline(in, line)) {
    auto pos = line.find(':');
    if (pos == std::string::npos) continue;
    // Cuts the padding between key and colon, so that "model name\t: X" compares equal to "model
    // name"; the value starts after the colon and one space.
    std::string key = line.substr(0, line.find_last_not_of(" \t", pos - 1) + 1);
    std::string value = pos + 2 <= line.size() ? line.substr(pos + 2) : "";
    if (key == "processor") index = std::strtol(value.c_str(), nullptr, 10);
    if (index < 0 || static_cast<std::size_t>(index) >= count) continue;
    auto& c = cpus[static_cast<std::size_t>(index)];
    if (key == "model name") c.brand = value;
    if (key == "vendor_id") c.vendor_id = value;
    if (key == "cpu MHz")
      c.frequency = static_cast<std::uint64_t>(std::strtod(value.c_str(), nullptr));
  }
  for (std::size_t i = 0; i < count; ++i) cpus[i].name = "cpu" + std::to_string(i);
  return cpus;
}

std::vector<DiskInfo> describe_disks() {
  std::vector<DiskInfo> disks;
  std::set<std::string> seen;
  std::istringstream in(read_file("/proc/mounts"));
  std::string device, mount_point, rest;
  // Reading the rest of the line makes the next round start at a device name again.
  while (in >> device >> mount_point && std::getline(in, rest)) {
    // Counts a device once, at its first mount point, so that further mounts of it do not repeat
    // its space; mounts without a /dev/ device, such as proc or tmpfs, are left out.
    if (device.rfind("/dev/", 0) != 0 || !seen.insert(device).second) continue;
    struct statvfs fs {};
    if (::statvfs(mount_point.c_str(), &fs) != 0) continue;
    // The block counts are in units of f_frsize, and f_bavail leaves out the blocks reserved for
    // privileged users.
    disks.push_back(DiskInfo{device.substr(5), std::uint64_t(fs.f_blocks) * fs.f_frsize,
                             std::uint64_t(fs.f_bavail) * fs.f_frsize});
  }
  return disks;
}

std::map<std::string, NetworkInfo> describe_networks() {
  std::map<std::string, NetworkInfo> out;
  std::istringstream in(read_file("/proc/net/dev"));
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    // The two heading lines contain no colon and are dropped here.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v[9] = {};
    for (auto& x : v) fields >> x;
    // Eight receive columns precede the transmit ones, so v[0] is bytes received and v[8] bytes
    // sent.
    out[name] = NetworkInfo{v[0], v[8]};
  }
  return out;
}

}  // namespace

const char* message(SystemInfoError) { return "failed to read process information"; }

tl::expected<HostInfo, SystemInfoError> collect_system_info(std::chrono::milliseconds window) {
  auto cpus_before = sample_cpus();
  auto process_before = sample_process();
  if (!process_before) return tl::unexpected(process_before.error());
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  auto cpus_after = sample_cpus();
  auto process_after = sample_process();
  if (!process_after) return tl::unexpected(process_after.error());
  // Measured, not taken from `window`, because the sleep may overrun and the sampling itself takes
  // time.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  HostInfo info;
  const auto& t = texts();
  info.name = t.name;
  info.kernel_version = t.kernel_version;
  info.os_version = t.os_version;
  info.host_name = t.host_name;

  info.cpus = describe_cpus(cpus_after.size());
  // The number of processors may differ between the samples; the shorter one bounds the loop, and
  // `info.cpus` has the size of the later one.
  for (std::size_t i = 0; i < cpus_after.size() && i < cpus_before.size(); ++i) {
    info.cpus[i].usage = percent(cpus_after[i].busy - cpus_before[i].busy,
                                 cpus_after[i].total - cpus_before[i].total);
  }
  info.disks = describe_disks();
  info.networks = describe_networks();

  auto mem = key_values(read_file("/proc/meminfo"), ':');
  info.total_memory = kb_value(mem, "MemTotal");
  // The min keeps the unsigned subtraction from wrapping round; without a MemAvailable entry all
  // memory counts as used.
  info.used_memory = info.total_memory - std::min(info.total_memory, kb_value(mem, "MemAvailable"));
  info.total_swap = kb_value(mem, "SwapTotal");
  info.used_swap = info.total_swap - std::min(info.total_swap, kb_value(mem, "SwapFree"));

  double up = std::strtod(read_file("/proc/uptime").c_str(), nullptr);
  info.up_time = static_cast<std::uint64_t>(up);

  const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::size_t processors = std::max<std::size_t>(cpus_after.size(), 1);
  auto& p = info.process;
  p.name = read_file("/proc/self/comm");
  if (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
  double busy_seconds =
      static_cast<double>(process_after->ticks - process_before->ticks) / ticks_per_second;
  // A share of the whole machine, not of one processor: 0.5 busy seconds in 1 s on 4 processors
  // gives 12.5. Ticks are coarse, so a short window could otherwise exceed 100.
  p.cpu_usage =
      std::clamp(100.0 * busy_seconds / elapsed / static_cast<double>(processors), 0.0, 100.0);
  auto statm = read_file("/proc/self/statm");
  std::istringstream statm_fields(statm);
  std::uint64_t size_pages = 0, resident_pages = 0;
  // Both figures are in pages, hence the page size below.
  statm_fields >> size_pages >> resident_pages;
  p.memory = resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  auto io = key_values(read_file("/proc/self/io"), ':');
  p.disk_bytes_read = io.count("read_bytes") ? std::stoull(io["read_bytes"]) : 0;
  p.disk_bytes_written = io.count("write_bytes") ? std::stoull(io["write_bytes"]) : 0;
  double started = static_cast<double>(process_after->start_ticks) / ticks_per_second;
  // The start time counts from boot, as the uptime does: up 1000.5 s and started at 400.2 s gives
  // 600. The comparison keeps a negative difference out of the unsigned conversion.
  p.run_time = up > started ? static_cast<std::uint64_t>(up - started) : 0;
  return info;
}

}  // namespace tarn
