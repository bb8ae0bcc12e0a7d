// The cutting rule: how the packager splits the board's byte stream into events and
// register-read answers at the two stop words.
//
// One pass looks at the buffer of not yet cut bytes and returns the packages it ends, each
// a copy that includes its stop word, plus how many bytes from the front they used up. A
// package ending with the answer stop word is an answer while it is at most 16 bytes long;
// the event stop word ends an event only when the answer length at that position (the
// length a package ending with an answer stop word there would have) is at least 17. At one
// position the event test comes first. After a match at i the scan goes on at i + 1, so
// matches may overlap. The scan hint is the buffer length left after the previous pass:
// bytes before hint - max(e, a) were already scanned with the same outcome and are skipped.
//
// Overlapping stop words (a word that can overlap itself, or one word inside or at the end
// of the other): since the scan resumes one byte after the start of a match, a later match
// may begin inside the stop word just cut. Such a match would make a package of part of a
// stop word, an empty one, or no valid range at all (when it ends before the cut). It is
// not a stop word: a match counts only when it begins at or after the last cut, so every
// package is a valid range that ends with a whole stop word of its own (empty only when
// that word is empty), and the other word's test at that position still applies. Words
// that cannot overlap never meet this case.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "workers/bytes.h"

namespace tarn {

inline constexpr std::size_t kMaxAnswerLength = 16;

struct Packages {
  std::vector<Bytes> answers;
  std::vector<Bytes> events;
  std::size_t consumed = 0;  // bytes from the front that became packages
  // Answers cut past the pass's answer limit: counted, never copied.
  std::size_t answers_over = 0;
  std::size_t answer_bytes_over = 0;
};

using ByteView = std::span<const std::uint8_t>;

// The cutting pass used by the packager: jumps from one stop-word occurrence to the next.
// At most `max_answers` answers are copied out; the ones after them are cut all the same
// (the stream goes on past them) but only counted, so that a stream dense with answer stop
// words costs no more memory than the answers that can still be queued.
Packages cut_packages(ByteView buffer, ByteView event_stop_word, ByteView answer_stop_word,
                      std::size_t scan_hint,
                      std::size_t max_answers = std::numeric_limits<std::size_t>::max());

// The rule written out position by position. Same results as `cut_packages`, far slower;
// kept as the reference that the fast pass is checked and measured against.
Packages cut_packages_by_definition(ByteView buffer, ByteView event_stop_word,
                                    ByteView answer_stop_word, std::size_t scan_hint);

}  // namespace tarn
