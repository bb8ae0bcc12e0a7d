#include "workers/cutting.h"

#include <algorithm>
#include <cstring>

namespace tarn {

namespace {

// The rule's two tests at one scan position, given whether each word occurs there.
struct Cutter {
  ByteView buffer;
  std::size_t e;
  std::size_t a;
  std::size_t max_answers;
  Packages out{};

  void visit(std::size_t i, bool event_here, bool answer_here) {
    std::size_t& c = out.consumed;
    const std::size_t answer_length = i >= c ? i + a - c : a;
    if (event_here && answer_length > kMaxAnswerLength && i >= c) {
      out.events.emplace_back(buffer.begin() + c, buffer.begin() + i + e);
      c = i + e;
    } else if (answer_here && answer_length <= kMaxAnswerLength && i >= c) {
      if (out.answers.size() < max_answers) {
        out.answers.emplace_back(buffer.begin() + c, buffer.begin() + i + a);
      } else {
        ++out.answers_over;
        out.answer_bytes_over += i + a - c;
      }
      c = i + a;
    }
  }
};

std::size_t scan_start(std::size_t hint, std::size_t e, std::size_t a) {
  const std::size_t back = std::max(e, a);
  return hint > back ? hint - back : 0;
}

// Finds the occurrences of one stop word in increasing order: memchr on its first byte,
// memcmp on the rest. An empty word occurs at every position.
class Occurrences {
 public:
  Occurrences(ByteView buffer, ByteView word) : buffer_(buffer), word_(word) {}

  // The first occurrence at or after `from`, or the buffer length when there is none.
  // `from` never decreases between calls, so a found occurrence stays valid until passed.
  std::size_t at_or_after(std::size_t from) {
    if (word_.empty()) return std::min(from, buffer_.size());
    if (!searched_ || found_ < from) {
      found_ = search(from);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::size_t search(std::size_t from) const {
    const std::size_t n = buffer_.size();
    const std::size_t w = word_.size();
    if (n < w) return n;
    const std::size_t end = n - w + 1;  // one past the last position where the word fits
    const std::uint8_t* data = buffer_.data();
    while (from < end) {
      const void* hit = std::memchr(data + from, word_[0], end - from);
      if (!hit) return n;
      const std::size_t p = static_cast<const std::uint8_t*>(hit) - data;
      if (std::memcmp(data + p + 1, word_.data() + 1, w - 1) == 0) return p;
      from = p + 1;
    }
    return n;
  }

  ByteView buffer_;
  ByteView word_;
  bool searched_ = false;
  std::size_t found_ = 0;
};

}  // namespace

Packages cut_packages(ByteView buffer, ByteView event_stop_word, ByteView answer_stop_word,
                      std::size_t scan_hint, std::size_t max_answers) {
  const std::size_t n = buffer.size();
  Cutter cutter{buffer, event_stop_word.size(), answer_stop_word.size(), max_answers};
  Occurrences events(buffer, event_stop_word);
  Occurrences answers(buffer, answer_stop_word);
  // Only positions where a word occurs can change anything; jump from one to the next.
  std::size_t i = scan_start(scan_hint, cutter.e, cutter.a);
  while (i < n) {
    const std::size_t next_event = events.at_or_after(i);
    const std::size_t next_answer = answers.at_or_after(i);
    i = std::min(next_event, next_answer);
    if (i >= n) break;
    cutter.visit(i, next_event == i, next_answer == i);
    // Matches that begin inside the stop word just cut do not count.
    i = std::max(i + 1, cutter.out.consumed);
  }
  return std::move(cutter.out);
}

// Written independently of the pass above, step by step as the rule reads, so that the
// two can be checked against each other.
Packages cut_packages_by_definition(ByteView buffer, ByteView event_stop_word,
                                    ByteView answer_stop_word, std::size_t scan_hint) {
  const std::size_t n = buffer.size();
  const std::size_t e = event_stop_word.size();
  const std::size_t a = answer_stop_word.size();
  auto word_at = [&](std::size_t i, ByteView word) {
    return std::equal(word.begin(), word.end(), buffer.begin() + i);
  };
  Packages out;
  std::size_t c = 0;
  const long long s = std::max<long long>(
      0, static_cast<long long>(scan_hint) - static_cast<long long>(std::max(e, a)));
  for (std::size_t i = static_cast<std::size_t>(s); i < n; ++i) {
    const std::size_t len = i >= c ? i + a - c : a;
    if (i + e <= n && word_at(i, event_stop_word) && len >= 17 && i >= c) {
      out.events.push_back(Bytes(buffer.begin() + c, buffer.begin() + i + e));
      c = i + e;
      continue;
    }
    if (i + a <= n && word_at(i, answer_stop_word) && len <= 16 && i >= c) {
      out.answers.push_back(Bytes(buffer.begin() + c, buffer.begin() + i + a));
      c = i + a;
      continue;
    }
  }
  out.consumed = c;
  return out;
}

}  // namespace tarn
