// Acquisition names as they arrive from clients. A name is accepted only when it is one plain
// path component (not empty, not "." or "..", no "/" and no NUL byte), so that joining it to
// the output root can never reach anything outside that root, and valid UTF-8, so that every
// acquisition the server makes can be named again in its listings.
// A name given to something new (a created or renamed acquisition) must also be free of
// characters that change how a terminal or a page shows text: C0 and C1 control characters,
// DEL, and the bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069). Existing names are still found by the plain rule.
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

namespace tarn {

bool is_plain_acquisition_name(std::string_view name);

// The first character of a valid UTF-8 `name` that a new name may not hold, if any.
std::optional<char32_t> unshowable_character(std::string_view name);

}  // namespace tarn
