// The cutting rule: the packages it defines on small streams, how bytes are kept between
// passes, the choice for overlapping stop words, and the fast pass against the rule written
// out position by position on random streams, chunkings and stop words.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "workers/cutting.h"
#include "workers/packager.h"
#include "workers/packager_config.h"

using tarn::Bytes;
using tarn::Packages;

namespace {

Bytes bytes(std::initializer_list<int> values) { return Bytes(values.begin(), values.end()); }

Bytes filler(std::size_t n) { return Bytes(n, 0x11); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kFace = bytes({0xFA, 0xCE});
const Bytes kCafe = bytes({0xCA, 0xFE});

struct Stream {
  std::vector<Bytes> events;
  std::vector<Bytes> answers;
  std::size_t left = 0;  // bytes still in the buffer at the end
};

// Feeds the chunks one pass each through a PackageBuffer, as the packager does.
Stream feed(const tarn::PackagerConfig& config, const std::vector<Bytes>& chunks) {
  tarn::PackageBuffer buffer;
  Stream out;
  for (const auto& chunk : chunks) {
    buffer.append(chunk);
    auto p = buffer.cut(config);
    for (auto& a : p.answers) out.answers.push_back(a);
    for (auto& e : p.events) out.events.push_back(e);
  }
  out.left = buffer.size();
  return out;
}

}  // namespace

TEST(PackagerCutting, PackagesTheRuleDefines) {
  const tarn::PackagerConfig face_cafe{"falkenv3", kFace, kCafe};
  const tarn::PackagerConfig equal_words{"falkenv3", kFace, kFace};
  struct Case {
    const char* name;
    tarn::PackagerConfig config;
    std::vector<Bytes> chunks;
    std::vector<Bytes> events;
    std::vector<Bytes> answers;
    std::size_t left;
  };
  const std::vector<Case> cases{
      {"event of 22 bytes",
       face_cafe,
       {concat({filler(20), kFace})},
       {concat({filler(20), kFace})},
       {},
       0},
      {"answer of 8 bytes",
       face_cafe,
       {concat({filler(6), kCafe})},
       {},
       {concat({filler(6), kCafe})},
       0},
      {"17 bytes ending in the answer word are no answer",
       face_cafe,
       {concat({filler(15), kCafe})},
       {},
       {},
       17},
      {"and become the front of the next event",
       face_cafe,
       {concat({filler(15), kCafe}), concat({filler(3), kFace})},
       {concat({filler(15), kCafe, filler(3), kFace})},
       {},
       0},
      {"equal words: 16 bytes are an answer",
       equal_words,
       {concat({filler(14), kFace})},
       {},
       {concat({filler(14), kFace})},
       0},
      {"equal words: 17 bytes are an event",
       equal_words,
       {concat({filler(15), kFace})},
       {concat({filler(15), kFace})},
       {},
       0},
      {"a stop word split across chunks is found",
       face_cafe,
       {concat({filler(20), bytes({0xFA})}), bytes({0xCE, 0x22})},
       {concat({filler(20), kFace})},
       {},
       1},
      {"a split word found after a long wait",
       face_cafe,
       {filler(30), filler(30), bytes({0xFA}), bytes({0xCE})},
       {concat({filler(60), kFace})},
       {},
       0},
      {"bytes after the last stop word start the next package",
       face_cafe,
       {concat({filler(6), kCafe, filler(20), kFace, filler(5)})},
       {concat({filler(20), kFace})},
       {concat({filler(6), kCafe})},
       5},
      {"an event word where the answer is still short ends nothing",
       face_cafe,
       {concat({filler(4), kFace, filler(20), kFace})},
       {concat({filler(4), kFace, filler(20), kFace})},
       {},
       0},
      // An empty word matches everywhere: it ends an event as soon as the length allows.
      {"empty event word cuts every 15 bytes",
       tarn::PackagerConfig{"m", {}, kCafe},
       {filler(31)},
       {filler(15), filler(15)},
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = feed(c.config, c.chunks);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.answers, c.answers);
    EXPECT_EQ(got.left, c.left);
  }
}

// A match that begins inside the stop word just cut is not a stop word, whether it would
// end after the cut (a fragment of a stop word), at it (an empty package) or before it (no
// valid range at all).
TEST(PackagerCutting, MatchesInsideTheLastStopWordDoNotCount) {
  const Bytes long_word = bytes({0x0A, 0x0B, 0x0C, 0x0D});
  struct Case {
    const char* name;
    tarn::PackagerConfig config;
    Bytes stream;
    std::vector<Bytes> events;
    std::vector<Bytes> answers;
    std::size_t consumed;
  };
  const std::vector<Case> cases{
      {"answer word inside the event word ends before the cut",
       {"m", long_word, bytes({0x0B, 0x0C})},
       concat({filler(20), long_word}),
       {concat({filler(20), long_word})},
       {},
       24},
      {"answer word at the end of the event word",
       {"m", long_word, bytes({0x0C, 0x0D})},
       concat({filler(20), long_word}),
       {concat({filler(20), long_word})},
       {},
       24},
      {"self-overlapping answer word",
       {"m", kFace, bytes({0x01, 0x02, 0x01, 0x02})},
       concat({filler(3), bytes({0x01, 0x02, 0x01, 0x02, 0x01, 0x02})}),
       {},
       {concat({filler(3), bytes({0x01, 0x02, 0x01, 0x02})})},
       7},
      {"a new match right at the cut still counts",
       {"m", kFace, bytes({0x01, 0x01})},
       concat({filler(3), bytes({0x01, 0x01, 0x01, 0x01})}),
       {},
       {concat({filler(3), bytes({0x01, 0x01})}), bytes({0x01, 0x01})},
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& e = c.config.event_stop_word;
    const auto& a = c.config.answer_stop_word;
    for (const auto& p : {tarn::cut_packages(c.stream, e, a, 0),
                          tarn::cut_packages_by_definition(c.stream, e, a, 0)}) {
      EXPECT_EQ(p.events, c.events);
      EXPECT_EQ(p.answers, c.answers);
      EXPECT_EQ(p.consumed, c.consumed);
    }
  }
}

TEST(PackagerCutting, ScanHintSkipsOnlyWhatWasScanned) {
  // With the hint, a stop word lying wholly in the already scanned part is not seen again:
  // the previous pass saw it and found it too short to end anything.
  auto stream = concat({filler(2), kCafe, filler(30)});
  auto fresh = tarn::cut_packages(stream, kFace, kCafe, 0);
  ASSERT_EQ(fresh.answers.size(), 1u);
  auto hinted = tarn::cut_packages(stream, kFace, kCafe, 20);
  EXPECT_TRUE(hinted.answers.empty());
  // ... but a word ending just past the hint is found: the scan starts max(e, a) earlier.
  auto split = concat({filler(20), kFace});
  EXPECT_EQ(tarn::cut_packages(split, kFace, kCafe, 21).events.size(), 1u);
}

namespace {

// Random stop words from a tiny alphabet so that they occur often and overlap themselves
// and each other; some empty, some equal, some one inside the other.
Bytes random_word(std::mt19937& rng, const Bytes& other) {
  std::uniform_int_distribution<int> pick(0, 9);
  switch (pick(rng)) {
    case 0: return {};
    case 1: return other;
    case 2:
      if (other.size() > 1) {
        std::uniform_int_distribution<std::size_t> from(0, other.size() - 1);
        std::size_t a = from(rng), b = from(rng);
        if (a > b) std::swap(a, b);
        return Bytes(other.begin() + a, other.begin() + b + 1);  // part of the other word
      }
      [[fallthrough]];
    default: {
      std::uniform_int_distribution<std::size_t> length(1, 5);
      std::uniform_int_distribution<int> symbol(0, 2);
      Bytes w(length(rng));
      for (auto& b : w) b = static_cast<std::uint8_t>(symbol(rng));
      return w;
    }
  }
}

void expect_same(const Packages& fast, const Packages& reference) {
  EXPECT_EQ(fast.consumed, reference.consumed);
  EXPECT_EQ(fast.events, reference.events);
  EXPECT_EQ(fast.answers, reference.answers);
}

}  // namespace

TEST(PackagerCutting, FastPassEqualsTheRuleOnRandomStreams) {
  std::mt19937 rng(20240611);
  int passes = 0, with_packages = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes event_word = random_word(rng, {});
    Bytes answer_word = random_word(rng, event_word);
    if (round % 2) std::swap(event_word, answer_word);
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << " event word size " << event_word.size()
                 << " answer word size " << answer_word.size());
    // The stream: mostly the words' alphabet, with filler runs long enough to cross the
    // 16-byte threshold.
    std::uniform_int_distribution<int> length(0, 300), symbol(0, 3), run(0, 25);
    Bytes stream;
    const int n = length(rng);
    while (static_cast<int>(stream.size()) < n) {
      int s = symbol(rng);
      if (s == 3) {
        stream.insert(stream.end(), run(rng), 0x7F);
      } else {
        stream.push_back(static_cast<std::uint8_t>(s));
      }
    }
    // Random chunking, each chunk followed by one pass of both cutters on the same buffer.
    Bytes buffer;
    std::size_t hint = 0;
    std::size_t at = 0;
    std::uniform_int_distribution<std::size_t> chunk(1, 40);
    while (at < stream.size()) {
      std::size_t take = std::min(chunk(rng), stream.size() - at);
      buffer.insert(buffer.end(), stream.begin() + at, stream.begin() + at + take);
      at += take;
      auto fast = tarn::cut_packages(buffer, event_word, answer_word, hint);
      auto reference = tarn::cut_packages_by_definition(buffer, event_word, answer_word, hint);
      expect_same(fast, reference);
      // A pass allowed to copy only some answers cuts the same packages and counts the rest.
      const std::size_t k =
          std::uniform_int_distribution<std::size_t>(0, reference.answers.size())(rng);
      const auto capped = tarn::cut_packages(buffer, event_word, answer_word, hint, k);
      EXPECT_EQ(capped.events, reference.events);
      EXPECT_EQ(capped.consumed, reference.consumed);
      ASSERT_EQ(capped.answers.size(), k);
      EXPECT_TRUE(
          std::equal(capped.answers.begin(), capped.answers.end(), reference.answers.begin()));
      std::size_t bytes_over = 0;
      for (std::size_t j = k; j < reference.answers.size(); ++j)
        bytes_over += reference.answers[j].size();
      EXPECT_EQ(capped.answers_over, reference.answers.size() - k);
      EXPECT_EQ(capped.answer_bytes_over, bytes_over);
      // Arbitrary hints too, not only those the stream produces.
      std::uniform_int_distribution<std::size_t> any_hint(0, buffer.size());
      const std::size_t h = any_hint(rng);
      expect_same(tarn::cut_packages(buffer, event_word, answer_word, h),
                  tarn::cut_packages_by_definition(buffer, event_word, answer_word, h));
      // Every package is a valid range of the buffer: together they tile the consumed
      // prefix, and each ends with its own stop word.
      std::size_t total = 0;
      for (const auto& e : fast.events) {
        total += e.size();
        ASSERT_GE(e.size(), event_word.size());
        EXPECT_TRUE(std::equal(event_word.rbegin(), event_word.rend(), e.rbegin()));
      }
      for (const auto& a : fast.answers) {
        total += a.size();
        ASSERT_GE(a.size(), answer_word.size());
        EXPECT_LE(a.size(), tarn::kMaxAnswerLength);
        EXPECT_TRUE(std::equal(answer_word.rbegin(), answer_word.rend(), a.rbegin()));
      }
      EXPECT_EQ(total, fast.consumed);
      ASSERT_LE(fast.consumed, buffer.size());
      ++passes;
      with_packages += !fast.events.empty() || !fast.answers.empty();
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(fast.consumed));
      hint = buffer.size();
    }
    if (::testing::Test::HasFailure()) break;
  }
  // The generator must exercise the rule, not just feed it streams without stop words.
  EXPECT_GT(passes, 10000);
  EXPECT_GT(with_packages, passes / 4);
}
