// Acquisition names as they arrive from clients. A name is accepted only when it is one plain
// path component (not empty, not "." or "..", no "/" and no NUL byte), so that joining it to
// the output root can never reach anything outside that root, and valid UTF-8, so that every
// acquisition the server makes can be named again in its listings.
// Thread safety: a pure function.
#pragma once

#include <string_view>

namespace tarn {

bool is_plain_acquisition_name(std::string_view name);

}  // namespace tarn
