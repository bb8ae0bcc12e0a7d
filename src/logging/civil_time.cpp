#include "logging/civil_time.h"

#include <fmt/format.h>

namespace tarn::log {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

CivilTime civil_from_seconds(std::int64_t seconds_since_epoch) {
  const std::int64_t days = floor_div(seconds_since_epoch, 86400);
  const std::int64_t secs_of_day = seconds_since_epoch - days * 86400;

  // Days to year/month/day in the proleptic Gregorian calendar, counting in 400-year eras
  // that start on 1 March so that the leap day falls at the end of a year.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);

  return CivilTime{y,
                   static_cast<unsigned>(m),
                   static_cast<unsigned>(d),
                   static_cast<unsigned>(secs_of_day / 3600),
                   static_cast<unsigned>(secs_of_day / 60 % 60),
                   static_cast<unsigned>(secs_of_day % 60)};
}

std::string year_text(std::int64_t year) {
  return year > 9999 ? fmt::format("+{}", year) : fmt::format("{:04}", year);
}

}  // namespace tarn::log
