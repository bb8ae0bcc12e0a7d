/*
 * Appends lines to one open descriptor and swaps it for a new file once the clock reaches a
 * precomputed boundary. `open` derives the path, the descriptor and the boundary from a single
 * clock reading; `write_line` then compares the clock with that boundary and calls `roll` before
 * it writes. A successful roll replaces descriptor and path together and then runs the retention,
 * which relies on the path to spare the live file.
 */
#include "logging/rolling_file.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/civil_time.h"

namespace tarn::log {

namespace {

using std::chrono::system_clock;

tl::expected<int, std::error_code> open_append(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end, so reopening a period's file after a restart
  // keeps its earlier lines; O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(std::error_code(errno, std::system_category()));
  return fd;
}

tl::expected<int, std::error_code> open_creating_directory(const std::filesystem::path& directory,
                                                           const std::filesystem::path& path) {
  // Any failure leads to the second attempt, not just a missing directory. For an existing
  // directory `create_directories` reports no error, so a permission failure on the file comes
  // back from the second open.
  auto fd = open_append(path);
  if (fd) return fd;
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return tl::unexpected(ec);
  return open_append(path);
}

}  // namespace

std::string period_stamp(system_clock::time_point t, Rotation rotation) {
  const CivilTime c = to_civil(t);
  if (rotation == Rotation::Daily)
    return fmt::format("{}-{:02}-{:02}", year_text(c.year), c.month, c.day);
  // The two-digit padding matters to retention: `is_log_file_name` rejects a one-digit month, day
  // or hour.
  return fmt::format("{}-{:02}-{:02}-{:02}", year_text(c.year), c.month, c.day, c.hour);
}

std::string log_file_name(std::string_view prefix, system_clock::time_point t, Rotation rotation) {
  return fmt::format("{}.{}", prefix, period_stamp(t, rotation));
}

system_clock::time_point next_period_start(system_clock::time_point t, Rotation rotation) {
  using std::chrono::days;
  using std::chrono::hours;
  // Flooring before adding makes a time exactly on a boundary belong to the period it starts:
  // 13:45 gives 14:00 hourly, and 14:00 gives 15:00.
  if (rotation == Rotation::Daily) return std::chrono::floor<days>(t) + days{1};
  return std::chrono::floor<hours>(t) + hours{1};
}

RollingFileWriter::RollingFileWriter(std::filesystem::path directory, std::string prefix,
                                     Rotation rotation, Clock clock, LogRetention retention)
    : directory_(std::move(directory)),
      prefix_(std::move(prefix)),
      rotation_(rotation),
      clock_(std::move(clock)),
      retention_(retention) {}

tl::expected<RollingFileWriter, std::error_code> RollingFileWriter::open(
    std::filesystem::path directory, std::string prefix, Rotation rotation, Clock clock,
    LogRetention retention) {
  RollingFileWriter writer(std::move(directory), std::move(prefix), rotation, std::move(clock),
                           retention);
  // Read once: with two readings around 14:00, the file could be named for hour 13 while the
  // boundary became 15:00.
  const auto now = writer.clock_();
  writer.path_ = writer.directory_ / log_file_name(writer.prefix_, now, rotation);
  auto fd = open_creating_directory(writer.directory_, writer.path_);
  if (!fd) return tl::unexpected(fd.error());
  writer.fd_ = *fd;
  writer.next_roll_ = next_period_start(now, rotation);
  return writer;
}

RollingFileWriter::RollingFileWriter(RollingFileWriter&& other) noexcept
    : directory_(std::move(other.directory_)),
      prefix_(std::move(other.prefix_)),
      rotation_(other.rotation_),
      clock_(std::move(other.clock_)),
      retention_(other.retention_),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      next_roll_(other.next_roll_) {}

RollingFileWriter& RollingFileWriter::operator=(RollingFileWriter&& other) noexcept {
  if (this != &other) {
    // The self-move test above protects this close, which would otherwise end the descriptor about
    // to be kept.
    if (fd_ >= 0) ::close(fd_);
    directory_ = std::move(other.directory_);
    prefix_ = std::move(other.prefix_);
    rotation_ = other.rotation_;
    clock_ = std::move(other.clock_);
    retention_ = other.retention_;
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    next_roll_ = other.next_roll_;
  }
  return *this;
}

RollingFileWriter::~RollingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void RollingFileWriter::roll(system_clock::time_point now) {
  // Move the boundary even when the switch fails, so a broken directory costs one message
  // per period rather than one per line.
  next_roll_ = next_period_start(now, rotation_);
  auto path = directory_ / log_file_name(prefix_, now, rotation_);
  // Opened before the old descriptor is closed, so on failure `fd_` and `path_` still name a
  // usable file.
  auto fd = open_creating_directory(directory_, path);
  if (!fd) {
    fmt::print(stderr, "Couldn't create writer for logs: {}\n", fd.error().message());
    return;
  }
  ::close(fd_);
  fd_ = *fd;
  path_ = std::move(path);
  maintain();
}

void RollingFileWriter::maintain() { apply_retention(directory_, retention_, path_, clock_()); }

void RollingFileWriter::write_line(std::string_view line) {
  const auto now = clock_();
  // A quiet gap causes one roll, not one per missed period: after 13:50, a line at 17:20 opens
  // hour 17 and sets the boundary to 18:00.
  if (now >= next_roll_) roll(now);
  // Failures are not reported to whoever logged; a short write is finished, an error drops
  // the rest of the line.
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tarn::log
