/*
 * Prints a failed request's message to standard error, then logs it without a span.
 */
#include "workers/report_failure.h"

#include <cstdio>

#include <fmt/format.h>

#include "logging/log.h"

namespace tarn {

void report_failed_request(std::string_view target, std::string_view message) {
  fmt::print(stderr, "{}\n", message);
  TARN_ERROR(target, nullptr, message);
}

}  // namespace tarn
