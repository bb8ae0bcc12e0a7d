/*
 * Maps each link error kind to the fixed text that log fields and the fmt formatter show.
 */
#include "connection/connection_error.h"

namespace tarn {

std::string_view message(ConnectionError kind) {
  switch (kind) {
    case ConnectionError::ConnectionFailed: return "failed to connect";
    case ConnectionError::Disconnected:
      return "cannot communicate because the connection was dropped";
    case ConnectionError::ConfigurationFailed: return "failed to configure connection";
    case ConnectionError::Timeout: return "operation took too long";
    case ConnectionError::ListingFailed: return "failed to list devices";
    case ConnectionError::Other: return "some other error";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can warn
  // about a missing case.
  return "some other error";
}

}  // namespace tarn
