// The time-rolled log file: one file per UTC hour or day, named "{prefix}.{stamp}".
//
// Files are opened for appending (created when missing). Before each line the writer checks
// the clock; at or after the start of the next period it switches to that period's file. A
// failed switch is reported on standard error and the line goes to the old file; the next
// attempt comes at the following boundary. When a file cannot be opened the writer creates
// the directory (with its parents) and tries once more. After each switch, and on
// `maintain`, the writer applies its retention to the directory (retention.h), sparing the
// file it writes.
// Thread safety: none; one thread (the background writer) owns an instance.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "logging/background_writer.h"
#include "logging/retention.h"

namespace tarn::log {

enum class Rotation { Hourly, Daily };

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "2026-12-13-01" (hourly) or "2026-12-13" (daily), in UTC.
std::string period_stamp(std::chrono::system_clock::time_point t, Rotation rotation);
// "{prefix}.{stamp}" for the period holding `t`.
std::string log_file_name(std::string_view prefix, std::chrono::system_clock::time_point t,
                          Rotation rotation);
// The first instant of the period after the one holding `t` (a whole UTC hour or midnight).
std::chrono::system_clock::time_point next_period_start(std::chrono::system_clock::time_point t,
                                                        Rotation rotation);

class RollingFileWriter final : public LineSink {
 public:
  // Opens the file of the current period at once; the error is the operating system's.
  static tl::expected<RollingFileWriter, std::error_code> open(
      std::filesystem::path directory, std::string prefix, Rotation rotation,
      Clock clock = std::chrono::system_clock::now, LogRetention retention = no_retention());

  // Keeps every file.
  static LogRetention no_retention() { return LogRetention{std::chrono::hours{0}, 0}; }

  RollingFileWriter(RollingFileWriter&& other) noexcept;
  RollingFileWriter& operator=(RollingFileWriter&& other) noexcept;
  ~RollingFileWriter() override;

  void write_line(std::string_view line) override;
  // Applies the retention now.
  void maintain() override;

  // The file lines currently go to.
  const std::filesystem::path& current_path() const { return path_; }

 private:
  RollingFileWriter(std::filesystem::path directory, std::string prefix, Rotation rotation,
                    Clock clock, LogRetention retention);
  void roll(std::chrono::system_clock::time_point now);

  std::filesystem::path directory_;
  std::string prefix_;
  Rotation rotation_;
  Clock clock_;
  LogRetention retention_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::chrono::system_clock::time_point next_roll_;
};

}  // namespace tarn::log
