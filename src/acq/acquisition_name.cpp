/*
 * Decides whether a client's text can serve as a directory name, leaving the UTF-8 scan for last.
 */
#include "acq/acquisition_name.h"

#include "acq/utf8.h"

namespace tarn {

bool is_plain_acquisition_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         is_valid_utf8(name);
}

}  // namespace tarn
