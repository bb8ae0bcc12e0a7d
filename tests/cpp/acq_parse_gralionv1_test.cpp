// The gralionv1 event format: packages split at the stop word, channel, label, timing and
// samples per package, the time axis shared by all channels, the parameters it refuses, and
// the CSV rows with their timing column. Events are built by an encoder written from the
// package layout.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "acq/csv_export.h"
#include "acq/parse/event.h"
#include "acq/parse/parser.h"
#include "parse_test_support.h"

namespace {

using tarn::Event;
using tarn::ParsingError;

tarn::Params gralion(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                     const std::string& extra = "") {
  return parsetest::model_params("gralionv1_evalr2", channels, windows, samples, extra);
}

// One package: channel word, timing halves, label word, samples.
struct Package {
  std::uint16_t channel;
  std::uint16_t label;
  std::uint16_t timing_high;
  std::uint16_t timing_low;
  std::vector<std::uint16_t> samples;
};

// Word layout of one package: channel, timing high, timing low, label, the samples, filler
// words up to package_len - 2, the stop word.
std::vector<std::uint16_t> package_words(const Package& p, std::size_t package_len = 37,
                                         std::uint16_t stop = 0xFA5A) {
  std::vector<std::uint16_t> w{p.channel, p.timing_high, p.timing_low, p.label};
  w.insert(w.end(), p.samples.begin(), p.samples.end());
  while (w.size() + 1 < package_len) w.push_back(0x0BAD);
  w.push_back(stop);
  return w;
}

std::vector<std::uint8_t> encode(const std::vector<Package>& packages, std::size_t package_len = 37,
                                 std::uint16_t stop = 0xFA5A) {
  std::vector<std::uint16_t> words;
  for (const auto& p : packages) {
    auto w = package_words(p, package_len, stop);
    words.insert(words.end(), w.begin(), w.end());
  }
  return parsetest::big_endian_bytes(words);
}

std::vector<std::uint16_t> ramp(std::uint16_t from, std::size_t n) {
  std::vector<std::uint16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(from + i);
  return v;
}
std::vector<float> as_floats(const std::vector<std::uint16_t>& v) { return {v.begin(), v.end()}; }
std::vector<std::uint16_t> times(std::uint16_t from, std::size_t n) { return ramp(from, n); }
template <class T>
std::vector<T> join(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

tl::expected<Event, ParsingError> parse(const tarn::Params& params,
                                        const std::vector<std::uint8_t>& bytes) {
  return tarn::parse_event(params, bytes);
}

}  // namespace

TEST(Gralionv1, ParsesPackagesIntoChannelsWithTimingAndACommonTimeAxis) {
  struct Case {
    const char* what;
    tarn::Params params;
    std::vector<std::uint8_t> event;
    Event expected;
  };
  const auto s0 = ramp(100, 32), s1 = ramp(200, 32), s2 = ramp(300, 4), s3 = ramp(400, 4);
  std::vector<Case> cases;
  {
    // Labels 62 then 0 on a ring of 64: the second window is two windows later.
    Event e;
    e.kind = tarn::EventKind::Gralionv1;
    e.data = {{}, join(as_floats(s0), as_floats(s1)), {}, {}};
    e.window_labels = {{}, {62, 0}, {}, {}};
    e.time = {{}, join(times(0, 32), times(64, 32)), {}, {}};
    e.timing = {{}, {4098, 4099}, {}, {}};
    cases.push_back({"one channel across the ring", gralion(4, 64, 32),
                     encode({{1, 62, 1, 2, s0}, {1, 0, 1, 3, s1}}), e});
  }
  {
    // Channels start where their first label lies relative to the earliest first label.
    Event e;
    e.kind = tarn::EventKind::Gralionv1;
    e.data = {as_floats(s2), as_floats(s3)};
    e.window_labels = {{5}, {7}};
    e.time = {times(0, 4), times(8, 4)};
    e.timing = {{0xFFF000}, {0x000FFF}};
    cases.push_back({"shared reference", gralion(2, 64, 4, "  package_len: 9\n"),
                     encode({{1, 7, 0, 0xFFF, s3}, {0, 5, 0xFFF, 0, s2}}, 9), e});
  }
  {
    // Equal labels count as a wrap; each wrap adds the ring once more.
    Event e;
    e.kind = tarn::EventKind::Gralionv1;
    e.data = {join(join(join(as_floats(s2), as_floats(s3)), as_floats(s2)), as_floats(s3))};
    e.window_labels = {{3, 3, 1, 2}};
    e.time = {join(join(join(times(0, 4), times(32, 4)), times(56, 4)), times(60, 4))};
    e.timing = {{1, 2, 3, 4}};
    cases.push_back(
        {"repeated and falling labels", gralion(1, 8, 4, "  package_len: 9\n"),
         encode({{0, 3, 0, 1, s2}, {0, 3, 0, 2, s3}, {0, 1, 0, 3, s2}, {0, 2, 0, 4, s3}}, 9), e});
  }
  {
    // Masks and shift from the metadata; the channel and label fields are not shifted, the
    // timing shift is taken modulo 32, the stop word is hexadecimal text.
    Event e;
    e.kind = tarn::EventKind::Gralionv1;
    e.data = {{}, {}, as_floats(s2)};
    e.window_labels = {{}, {}, {0x0F}};
    e.time = {{}, {}, times(0, 4)};
    e.timing = {{}, {}, {(0x00FFu << 8) | 0x00FFu}};
    cases.push_back(
        {"custom keys",
         gralion(3, 16, 4,
                 "  package_len: 10\n  chanmask: 3\n  abs_wind_mask: 15\n  timing_mask: 255\n"
                 "  timing_shift: 40\n  stop_word: '1234'\n"),
         encode({{0xFFF6, 0xFF, 0xFFFF, 0xFFFF, s2}}, 10, 0x1234), e});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse(c.params, c.event);
    ASSERT_TRUE(parsed) << tarn::message(parsed.error());
    EXPECT_EQ(parsed->kind, tarn::EventKind::Gralionv1);
    EXPECT_EQ(parsed->data, c.expected.data);
    EXPECT_EQ(parsed->window_labels, c.expected.window_labels);
    EXPECT_EQ(parsed->time, c.expected.time);
    EXPECT_EQ(parsed->timing, c.expected.timing);
  }
}

// Runs of the wrong length, packages without data and words after the last stop word leave
// no trace; what remains still parses.
TEST(Gralionv1, SkipsWhatIsNotAPackageWithData) {
  const auto params = gralion(2, 64, 32);
  const Package good{0, 10, 0, 7, ramp(1, 32)};
  auto words = package_words(good);
  // A 36-word run between two stop words.
  auto short_run = package_words({1, 11, 0, 8, ramp(1, 32)});
  short_run.erase(short_run.begin() + 5);
  // Words 4 and 5 both zero: no data, even though later samples are not zero.
  auto empty = ramp(0, 32);
  empty[0] = empty[1] = 0;
  auto silent = package_words({1, 12, 0, 9, empty});
  // A 38-word run.
  auto long_run = package_words({1, 13, 0, 10, ramp(1, 32)});
  long_run.insert(long_run.begin(), 0x0001);
  std::vector<std::uint16_t> all = short_run;
  for (const auto* part : {&words, &silent, &long_run})
    all.insert(all.end(), part->begin(), part->end());
  all.insert(all.end(), {1, 0, 0, 5, 6});  // unterminated tail
  auto parsed = parse(params, parsetest::big_endian_bytes(all));
  ASSERT_TRUE(parsed) << tarn::message(parsed.error());
  EXPECT_EQ(parsed->window_labels, (tarn::PerChannel<std::uint16_t>{{10}, {}}));
  EXPECT_EQ(parsed->timing, (tarn::PerChannel<std::uint32_t>{{7}, {}}));
  EXPECT_EQ(parsed->data[0], as_floats(ramp(1, 32)));
  EXPECT_TRUE(parsed->data[1].empty());
}

TEST(Gralionv1, ErrorKinds) {
  struct Case {
    const char* what;
    tarn::Params params;
    std::vector<std::uint8_t> event;
    ParsingError error;
  };
  const auto one = encode({{0, 1, 0, 0, ramp(1, 32)}});
  auto odd = one;
  odd.push_back(0);
  std::vector<Case> cases{
      {"odd byte count", gralion(1, 64, 32), odd, ParsingError::UnexpectedLength},
      {"empty event", gralion(1, 64, 32), {}, ParsingError::MissingData},
      {"no complete package", gralion(1, 64, 32), encode({{0, 1, 0, 0, ramp(1, 31)}}, 36),
       ParsingError::MissingData},
      {"only packages without data", gralion(1, 64, 32),
       encode({{0, 1, 0, 0, std::vector<std::uint16_t>(32, 0)}}), ParsingError::MissingData},
      {"channel at the slot count", gralion(4, 64, 32),
       encode({{0, 1, 0, 0, ramp(1, 32)}, {4, 1, 0, 0, ramp(1, 32)}}),
       ParsingError::InvalidChannel},
      {"package_len 0", gralion(1, 64, 0, "  package_len: 0\n"), one,
       ParsingError::InvalidParameters},
      {"package_len 5", gralion(1, 64, 0, "  package_len: 5\n"), one,
       ParsingError::InvalidParameters},
      {"package_len below samples + 4", gralion(1, 64, 32, "  package_len: 35\n"), one,
       ParsingError::InvalidParameters},
      {"samples + 4 overflows", gralion(1, 64, 18446744073709551614u), one,
       ParsingError::InvalidParameters},
      {"absurd channel count", gralion(70000, 64, 32), one, ParsingError::InvalidParameters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse(c.params, c.event);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// At the smallest accepted package_len the last sample word is the stop word itself.
TEST(Gralionv1, SmallestPackageLengthReadsTheStopWordAsLastSample) {
  auto parsed = parse(gralion(1, 64, 2, "  package_len: 6\n"),
                      parsetest::big_endian_bytes({0, 0, 9, 4, 0x0102, 0xFA5A}));
  ASSERT_TRUE(parsed) << tarn::message(parsed.error());
  EXPECT_EQ(parsed->data[0], (std::vector<float>{0x0102, 0xFA5A}));
  EXPECT_EQ(parsed->timing[0], (std::vector<std::uint32_t>{9}));
}

// Random shapes through the encoder and back, compared with the rule computed directly.
TEST(Gralionv1, RandomRoundTrip) {
  std::mt19937 rng(5);
  tarn::Event reused;
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t channels = 1 + rng() % 6, windows = 1 + rng() % 80, samples = rng() % 12;
    const std::size_t package_len = std::max<std::size_t>(6, samples + 5 + rng() % 3);
    const auto params =
        gralion(channels, windows, samples, fmt::format("  package_len: {}\n", package_len));
    // Values never equal the stop word, and words 4 and 5 are never both zero (with fewer
    // than two samples one of them is the filler or the stop word).
    auto value = [&] { return static_cast<std::uint16_t>(rng() % 0xF000); };
    std::vector<Package> packages;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      Package p{static_cast<std::uint16_t>(rng() % channels),
                static_cast<std::uint16_t>(rng() % 64),
                value(),
                value(),
                {}};
      for (std::size_t s = 0; s < samples; ++s) p.samples.push_back(value());
      if (samples >= 2 && p.samples[0] == 0 && p.samples[1] == 0) p.samples[1] = 1;
      packages.push_back(p);
    }
    Event expected;
    expected.data.resize(channels);
    expected.window_labels.resize(channels);
    expected.time.resize(channels);
    expected.timing.resize(channels);
    for (const auto& p : packages) {
      for (std::size_t s = 0; s < samples; ++s) expected.data[p.channel].push_back(p.samples[s]);
      expected.window_labels[p.channel].push_back(p.label & 63);
      expected.timing[p.channel].push_back(((p.timing_high & 4095u) << 12) |
                                           (p.timing_low & 4095u));
    }
    long long reference = 1 << 20;
    for (const auto& l : expected.window_labels)
      if (!l.empty()) reference = std::min<long long>(reference, l.front());
    for (std::size_t c = 0; c < channels; ++c) {
      long long added = 0;
      const auto& l = expected.window_labels[c];
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i > 0 && l[i] <= l[i - 1]) added += static_cast<long long>(windows);
        const long long r = l[i] - reference + added;
        for (std::size_t s = 0; s < samples; ++s)
          expected.time[c].push_back(
              static_cast<std::uint16_t>((r * static_cast<long long>(samples) + s) & 0xFFFF));
      }
    }
    auto parser = tarn::Parser::for_params(params);
    ASSERT_TRUE(parser);
    ASSERT_TRUE(parser->parse_into(encode(packages, package_len), reused)) << "round " << round;
    ASSERT_EQ(reused.data, expected.data) << "round " << round;
    ASSERT_EQ(reused.window_labels, expected.window_labels) << "round " << round;
    ASSERT_EQ(reused.time, expected.time) << "round " << round;
    ASSERT_EQ(reused.timing, expected.timing) << "round " << round;
  }
}

// Arbitrary bytes and parameters: an error, or a record whose lists agree with each other.
TEST(Gralionv1, ArbitraryBytesGiveAConsistentRecordOrAnError) {
  std::mt19937 rng(9);
  tarn::Event reused;
  int parsed_ok = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::uint64_t channels = rng() % 5, samples = rng() % 6;
    const std::uint64_t package_len = rng() % 8 == 0 ? rng() % 6 : 6 + rng() % 4;
    const std::uint16_t stop = rng() % 4;
    const auto params =
        gralion(channels, rng() % 70, samples,
                fmt::format("  package_len: {}\n  stop_word: '{:x}'\n", package_len, stop));
    // Small words, with stop words about one package length apart.
    std::vector<std::uint16_t> words(rng() % 80);
    for (auto& w : words)
      w = rng() % std::max<std::uint64_t>(package_len, 2) == 0 ? stop : rng() % 6;
    auto bytes = parsetest::big_endian_bytes(words);
    if (rng() % 8 == 0) bytes.push_back(1);
    auto parser = tarn::Parser::for_params(params);
    ASSERT_TRUE(parser);
    if (!parser->parse_into(bytes, reused)) continue;
    ++parsed_ok;
    auto fresh = parser->parse(bytes);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(reused.data, fresh->data);
    ASSERT_EQ(reused.time, fresh->time);
    ASSERT_EQ(reused.timing, fresh->timing);
    ASSERT_EQ(reused.window_labels.size(), channels);
    for (std::size_t c = 0; c < channels; ++c) {
      const auto windows_read = reused.window_labels[c].size();
      EXPECT_EQ(reused.data[c].size(), windows_read * samples);
      EXPECT_EQ(reused.time[c].size(), windows_read * samples);
      EXPECT_EQ(reused.timing[c].size(), windows_read);
    }
  }
  EXPECT_GT(parsed_ok, 100);  // the inputs reach the parsing path, not only its refusals
}

TEST(Gralionv1, CsvRowsCarryTheTimingColumn) {
  const auto params = gralion(2, 64, 2, "  package_len: 7\n");
  auto parsed =
      parse(params, encode({{1, 63, 0x001, 0x002, {5, 6}}, {1, 0, 0x001, 0x003, {7, 8}}}, 7));
  ASSERT_TRUE(parsed) << tarn::message(parsed.error());
  const Event records[] = {*parsed};
  EXPECT_EQ(tarn::events_to_csv(records, params),
            "acq_num,evt_num,windnum_ch1,data_ch1,time_ch1,timing_ch1\n"
            "0,0,63,5,0,4098\n"
            "0,0,63,6,1,4098\n"
            "0,0,0,7,2,4099\n"
            "0,0,0,8,3,4099\n");
}
