#include "logging/retention.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

namespace tarn::log {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Consumes `count` digits (at least, when `at_least`) from the front of `s`.
bool take_digits(std::string_view& s, std::size_t count, bool at_least = false) {
  std::size_t n = 0;
  while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
  if (n < count || (!at_least && n != count)) return false;
  s.remove_prefix(n);
  return true;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

constexpr auto kLiveWindow = std::chrono::hours(1);

struct LogFile {
  fs::path path;
  std::string name;
  system_clock::time_point written;
  std::uint64_t bytes;
};

}  // namespace

bool is_log_file_name(std::string_view s) {
  constexpr std::string_view prefix = "proc ";
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  if (!take_digits(s, 1, true) || !take(s, '.')) return false;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!take_digits(s, 5, true)) return false;
  } else if (!take_digits(s, 4)) {
    return false;
  }
  if (!take(s, '-') || !take_digits(s, 2) || !take(s, '-') || !take_digits(s, 2)) return false;
  if (s.empty()) return true;  // daily
  return take(s, '-') && take_digits(s, 2) && s.empty();
}

RetentionOutcome apply_retention(const fs::path& directory, const LogRetention& retention,
                                 const fs::path& current_file, system_clock::time_point now) {
  RetentionOutcome outcome;
  if (retention.max_age.count() <= 0 && retention.max_total_bytes == 0) return outcome;

  std::vector<LogFile> files;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_log_file_name(name)) continue;
    struct stat st {};
    // lstat: a link or a directory with a log file's name is not ours to delete.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto written =
        system_clock::time_point{std::chrono::duration_cast<system_clock::duration>(
            std::chrono::seconds{st.st_mtim.tv_sec} +
            std::chrono::nanoseconds{st.st_mtim.tv_nsec})};
    files.push_back(
        LogFile{it->path(), std::move(name), written, static_cast<std::uint64_t>(st.st_size)});
  }

  // Every file listed lies in `directory`, so the name tells the current one.
  const std::string current_name = current_file.filename().string();
  auto is_current = [&](const LogFile& f) { return f.name == current_name; };
  auto remove = [&](const LogFile& f) {
    std::error_code remove_ec;
    if (!fs::remove(f.path, remove_ec)) return false;
    ++outcome.deleted_files;
    outcome.deleted_bytes += f.bytes;
    return true;
  };

  // Oldest first; the name breaks ties so that equal times give one order.
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    return a.written != b.written ? a.written < b.written : a.name < b.name;
  });

  std::uint64_t total = 0;
  std::vector<LogFile> kept;
  for (LogFile& f : files) {
    const bool too_old = retention.max_age.count() > 0 && now - f.written > retention.max_age;
    if (too_old && !is_current(f) && remove(f)) continue;
    total += f.bytes;
    kept.push_back(std::move(f));
  }
  if (retention.max_total_bytes == 0) return outcome;
  for (const LogFile& f : kept) {
    if (total <= retention.max_total_bytes) break;
    // A file written within the last hour may be the file another running server writes
    // now; deleting it would make that server's lines vanish, so the size limit spares it.
    const bool maybe_live = now - f.written < kLiveWindow;
    if (!is_current(f) && !maybe_live && remove(f)) total -= f.bytes;
  }
  return outcome;
}

}  // namespace tarn::log
