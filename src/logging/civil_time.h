// Conversion of UTC time points to calendar fields, valid for any year a 64-bit day count
// can hold (the standard calendar types stop at year 32767). Thread safety: reentrant.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarn::log {

struct CivilTime {
  std::int64_t year;
  unsigned month;   // 1..12
  unsigned day;     // 1..31
  unsigned hour;    // 0..23
  unsigned minute;  // 0..59
  unsigned second;  // 0..59
};

template <class Duration>
CivilTime to_civil(std::chrono::sys_time<Duration> t);

CivilTime civil_from_seconds(std::int64_t seconds_since_epoch);

// Four digits, with a leading "+" above 9999.
std::string year_text(std::int64_t year);

template <class Duration>
CivilTime to_civil(std::chrono::sys_time<Duration> t) {
  return civil_from_seconds(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

}  // namespace tarn::log
