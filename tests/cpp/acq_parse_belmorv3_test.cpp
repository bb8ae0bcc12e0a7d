// The belmorv3 event format: channel and window counts found from the event length by the
// board's fixed formula, records placed by their own channel field, with events built by an
// encoder of the stored layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "acq/csv_export.h"
#include "acq/parse/parser.h"
#include "parse_test_support.h"

namespace {

using tarn::Event;
using tarn::EventKind;
using tarn::Params;
using tarn::ParsingError;

Params belmorv3(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                const std::string& extra = "") {
  return parsetest::model_params("belmorv3", channels, windows, samples, extra);
}

// One channel record: its header names `channel` (bits 10-11) and `label` (bits 1-9); each
// sample word carries its value in bits 1-12.
struct Record {
  std::uint16_t channel;
  std::uint16_t label;
  std::vector<std::uint16_t> values;
};
using Block = std::vector<Record>;

// Words the encoder writes around the records. Every word that the format does not interpret
// is 0xFFFF, which would name channel 3, window 511 if read.
struct Frame {
  std::uint64_t header_words = 3;
  std::uint64_t footer_words = 1;  // as stored: one less than n_footer_words
  std::uint64_t block_extra_words = 1;
};

std::vector<std::uint8_t> encode(const std::vector<Block>& blocks, const Frame& frame = {}) {
  std::vector<std::uint16_t> words(frame.header_words, 0xFFFF);
  for (const auto& block : blocks) {
    for (const auto& r : block) {
      words.push_back(static_cast<std::uint16_t>((r.channel << 10) | (r.label << 1)));
      for (auto v : r.values) words.push_back(static_cast<std::uint16_t>(v << 1));
    }
    words.insert(words.end(), frame.block_extra_words, 0xFFFF);
  }
  words.insert(words.end(), frame.footer_words, 0xFFFF);
  return parsetest::big_endian_bytes(words);
}

// What the blocks should parse to: each channel collects its records in event order; its
// times follow each label's distance from the channel's first label on the ring of
// `windows` (no 16-bit wrap at the sizes used here).
Event expected_record(const std::vector<Block>& blocks, std::size_t slots, std::uint64_t windows,
                      std::uint64_t samples) {
  Event e;
  e.kind = EventKind::Belmorv3;
  e.data.resize(slots);
  e.window_labels.resize(slots);
  e.time.resize(slots);
  for (const auto& block : blocks)
    for (const auto& r : block) {
      e.window_labels[r.channel].push_back(r.label);
      for (auto v : r.values) e.data[r.channel].push_back(static_cast<float>(v));
    }
  for (std::size_t c = 0; c < slots; ++c) {
    const auto& labels = e.window_labels[c];
    for (auto label : labels) {
      const std::uint64_t r = (label + windows - labels.front()) % windows;
      for (std::uint64_t s = 0; s < samples; ++s)
        e.time[c].push_back(static_cast<std::uint16_t>(r * samples + s));
    }
  }
  return e;
}

void expect_record(const Event& got, const Event& want, const std::string& what) {
  EXPECT_EQ(got.kind, EventKind::Belmorv3) << what;
  EXPECT_EQ(got.data, want.data) << what;
  EXPECT_EQ(got.window_labels, want.window_labels) << what;
  EXPECT_EQ(got.time, want.time) << what;
  EXPECT_TRUE(got.timing.empty()) << what;
}

std::vector<std::uint16_t> ramp(std::uint16_t first, std::size_t count) {
  std::vector<std::uint16_t> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::uint16_t>(first + i);
  return v;
}

Block four_channels(std::uint16_t label, std::uint16_t base) {
  return {{3, label, ramp(base + 300, 32)},
          {2, label, ramp(base + 200, 32)},
          {1, label, ramp(base + 100, 32)},
          {0, label, ramp(base, 32)}};
}

TEST(Belmorv3, ParsesRecordsIntoTheChannelsTheyName) {
  struct Case {
    const char* what;
    Params params;
    std::vector<Block> blocks;
    Frame frame;
  };
  const Case cases[] = {
      // 540 bytes: (4, 2) only; channels named 3, 2, 1, 0 in each block, windows wrapping.
      {"four channels, two windows",
       belmorv3(4, 512, 32),
       {four_channels(511, 0), four_channels(0, 32)},
       {}},
      // Two records of 3 words fit (2, 1) only; the channels they name need not be below 2.
      {"channels 3 and 1 of four", belmorv3(4, 8, 2), {{{3, 5, {1, 2}}, {1, 5, {3, 4}}}}, {}},
      {"one channel on a ring of 4",
       belmorv3(1, 4, 3),
       {{{0, 3, {1, 2, 3}}}, {{0, 0, {4, 5, 6}}}, {{0, 1, {7, 8, 9}}}},
       {}},
      // The length formula keeps its fixed 8 bytes; header and footer sizes move the body.
      {"header of 2 and stored footer of 2",
       belmorv3(2, 8, 2, "  n_event_headers: 2\n  n_footer_words: 3\n"),
       {{{0, 1, {1, 2}}, {1, 1, {3, 4}}}},
       {2, 2, 1}},
      // 26 bytes fit (4, 1) and (1, 3); with 5 header words one block of four channels does
      // not fit, so blocks of one channel are cut.
      {"the largest channel count whose block does not fit is passed over",
       belmorv3(4, 8, 1, "  n_event_headers: 5\n"),
       {{{3, 1, {7}}}, {{1, 2, {9}}}},
       {5, 2, 1}},
  };
  for (const auto& c : cases) {
    auto e = tarn::parse_event(c.params, encode(c.blocks, c.frame));
    ASSERT_TRUE(e) << c.what << ": " << tarn::message(e.error());
    expect_record(*e,
                  expected_record(c.blocks, c.params.channels, c.params.windows, c.params.samples),
                  c.what);
  }
  ASSERT_EQ(encode(cases[0].blocks).size(), 540u);

  // Spelled out once: channels 0 and 2 stay empty.
  auto e = tarn::parse_event(cases[1].params, encode(cases[1].blocks));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, (tarn::PerChannel<float>{{}, {3, 4}, {}, {1, 2}}));
  EXPECT_EQ(e->window_labels, (tarn::PerChannel<std::uint16_t>{{}, {5}, {}, {5}}));
  EXPECT_EQ(e->time, (tarn::PerChannel<std::uint16_t>{{}, {0, 1}, {}, {0, 1}}));
}

TEST(Belmorv3, MasksAndShiftsFields) {
  // A header of all ones: channel (0xFFFF & 3072) >> 10 = 3, label (0xFFFF & 1022) >> 1 =
  // 511; a sample of all ones: (0xFFFF & 8191) >> 1 = 4095.
  const std::vector<std::uint16_t> words = {0, 0, 0, 0xFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0, 0, 0};
  auto e = tarn::parse_event(belmorv3(4, 2, 1), parsetest::big_endian_bytes(words));
  ASSERT_TRUE(e) << tarn::message(e.error());
  EXPECT_EQ(e->window_labels[3], std::vector<std::uint16_t>{511});
  EXPECT_EQ(e->data[3], std::vector<float>{4095});
  EXPECT_EQ(e->window_labels[0], (std::vector<std::uint16_t>{0, 0, 0}));

  // Shift counts are taken modulo 16: n_last_bits 16 acts as 0, chan_shift 26 as 10.
  auto shifted = tarn::parse_event(belmorv3(4, 2, 1, "  n_last_bits: 16\n  chan_shift: 26\n"),
                                   parsetest::big_endian_bytes(words));
  ASSERT_TRUE(shifted) << tarn::message(shifted.error());
  EXPECT_EQ(shifted->window_labels[3], std::vector<std::uint16_t>{1022});
  EXPECT_EQ(shifted->data[3], std::vector<float>{8191});

  // Other masks: channel in the low byte, label in the high byte, no shift.
  auto custom = tarn::parse_event(
      belmorv3(2, 2, 1,
               "  chanmask: 0x00FF\n  chan_shift: 0\n  windmask: 0xFF00\n  datamask: 0xFFFF\n  "
               "n_last_bits: 0\n"),
      parsetest::big_endian_bytes({0, 0, 0, 0x0501, 0xFFFF, 0x0700, 0x1234, 0xFFFF, 0}));
  ASSERT_TRUE(custom) << tarn::message(custom.error());
  EXPECT_EQ(custom->window_labels, (tarn::PerChannel<std::uint16_t>{{0x0700}, {0x0500}}));
  EXPECT_EQ(custom->data, (tarn::PerChannel<float>{{0x1234}, {65535}}));
}

TEST(Belmorv3, ExtraBlockWordsAreNeverRecords) {
  // Records without samples are one word long, as is the extra word of each block; read as a
  // record it would give channel 0 another window.
  auto e =
      tarn::parse_event(belmorv3(2, 4, 0),
                        parsetest::big_endian_bytes({0, 0, 0, 1 << 1, (1 << 10) | (1 << 1), 0, 0}));
  ASSERT_TRUE(e) << tarn::message(e.error());
  EXPECT_EQ(e->window_labels, (tarn::PerChannel<std::uint16_t>{{1}, {1}}));
  EXPECT_EQ(e->data, (tarn::PerChannel<float>{{}, {}}));
}

TEST(Belmorv3, Errors) {
  const auto good = encode({four_channels(1, 0), four_channels(2, 0)});
  std::vector<Block> all_windows(512, four_channels(0, 0));
  const auto all = encode(all_windows);
  ASSERT_EQ(all.size(), 2u * 512 * 133 + 8);
  all_windows.pop_back();
  struct Case {
    const char* what;
    Params params;
    std::vector<std::uint8_t> bytes;
    std::optional<ParsingError> error;  // nothing: parses
    std::size_t labels = 0;             // of channel 0 when it parses
  };
  const Case cases[] = {
      {"empty event", belmorv3(4, 512, 32), {}, ParsingError::MissingData},
      {"seven bytes", belmorv3(4, 512, 32), {1, 2, 3, 4, 5, 6, 7}, ParsingError::UnexpectedLength},
      {"too short for any block", belmorv3(4, 512, 32),
       parsetest::big_endian_bytes({0, 0, 0, 0, 0}), ParsingError::UnexpectedLength},
      {"length not in the table",
       belmorv3(4, 512, 32),
       {good.begin(), good.end() - 2},
       ParsingError::UnexpectedLength},
      {"all 512 windows", belmorv3(4, 512, 32), all, ParsingError::UnexpectedLength},
      {"511 windows", belmorv3(4, 512, 32), encode(all_windows), std::nullopt, 511},
      {"a ring of one window", belmorv3(4, 1, 32), good, ParsingError::UnexpectedLength},
      {"no channels", belmorv3(0, 512, 32), good, ParsingError::UnexpectedLength},
      {"channel 3 of 2", belmorv3(2, 8, 2), encode({{{3, 5, {1, 2}}, {1, 5, {3, 4}}}}),
       ParsingError::InvalidChannel},
      {"channel 4 of 4", belmorv3(4, 8, 2, "  chanmask: 7168\n"),
       encode({{{4, 5, {1, 2}}, {1, 5, {3, 4}}}}), ParsingError::InvalidChannel},
      // A lone pair is taken without the size test; its body holds no whole block.
      {"lone pair whose block does not fit", belmorv3(1, 2, 1, "  n_event_headers: 5\n"),
       parsetest::big_endian_bytes({0, 0, 0, 0, 0, 0, 0}), std::nullopt, 0},
      {"several pairs and no block fits", belmorv3(4, 8, 1, "  n_event_headers: 11\n"),
       encode({{{3, 1, {7}}}, {{1, 2, {9}}}}, {5, 2, 1}), ParsingError::UnexpectedLength},
      {"header longer than the event", belmorv3(4, 512, 32, "  n_event_headers: 1000\n"), good,
       ParsingError::UnexpectedLength},
      {"records of no words", belmorv3(4, 512, 0, "  n_channel_headers: 0\n"), good,
       ParsingError::InvalidParameters},
      {"record length that overflows", belmorv3(4, 512, 18446744073709551615u), good,
       ParsingError::InvalidParameters},
      {"absurd channel count", belmorv3(1u << 20, 512, 32), good, ParsingError::InvalidParameters},
      {"no footer word", belmorv3(4, 512, 32, "  n_footer_words: 0\n"), good,
       ParsingError::InvalidParameters},
  };
  for (const auto& c : cases) {
    auto e = tarn::parse_event(c.params, c.bytes);
    if (!c.error) {
      ASSERT_TRUE(e) << c.what << ": " << tarn::message(e.error());
      EXPECT_EQ(e->window_labels[0].size(), c.labels) << c.what;
      continue;
    }
    ASSERT_FALSE(e) << c.what;
    EXPECT_EQ(e.error(), *c.error) << c.what << ": " << tarn::message(e.error());
  }
}

TEST(Belmorv3, ReusedRecordMatchesAFreshOne) {
  auto parser = tarn::Parser::for_params(belmorv3(4, 512, 32));
  ASSERT_TRUE(parser);
  const auto two = encode({four_channels(1, 0), four_channels(2, 0)});
  const auto one = encode({{{2, 7, ramp(5, 32)}}});
  Event reused;
  for (const auto* bytes : {&two, &one, &two}) {
    ASSERT_TRUE(parser->parse_into(*bytes, reused));
    auto fresh = parser->parse(*bytes);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(reused.data, fresh->data);
    EXPECT_EQ(reused.window_labels, fresh->window_labels);
    EXPECT_EQ(reused.time, fresh->time);
  }
}

// The length table as written: every (channels, windows) pair that gives `bytes`, largest
// channel count first; a lone pair is taken as it is, else the first whose block fits.
std::optional<std::uint64_t> table_channels(std::uint64_t bytes, std::uint64_t channels,
                                            std::uint64_t windows, std::uint64_t channel_len,
                                            std::uint64_t h, std::uint64_t extra) {
  std::vector<std::uint64_t> found;
  for (std::uint64_t m = channels; m >= 1; --m)
    for (std::uint64_t l = 1; l < windows; ++l)
      if (2 * l * (m * channel_len + 1) + 8 == bytes) found.push_back(m);
  if (found.size() == 1) return found[0];
  for (auto m : found)
    if (bytes >= 2 * (h + m * channel_len + extra)) return m;
  return std::nullopt;
}

TEST(Belmorv3, RandomShapesRoundTrip) {
  std::mt19937 rng(78);
  int compared = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t channels = 1 + rng() % 4, windows = 2 + rng() % 511;
    const std::uint64_t m = 1 + rng() % channels,
                        l = 1 + rng() % std::min<std::uint64_t>(windows - 1, 6);
    const std::uint64_t channel_headers = rng() % 3,
                        samples = (channel_headers == 0 ? 1 : 0) + rng() % 5;
    // Header and stored footer always add up to the formula's four words.
    const std::uint64_t h = rng() % 5;
    const Frame frame{h, 4 - h, 1};
    const std::uint64_t channel_len = samples + channel_headers;
    std::vector<Block> blocks(l);
    for (auto& block : blocks)
      for (std::uint64_t r = 0; r < m; ++r) {
        Record rec{static_cast<std::uint16_t>(rng() % channels),
                   static_cast<std::uint16_t>(rng() % windows),
                   {}};
        for (std::uint64_t s = 1; s < channel_len; ++s)
          rec.values.push_back(static_cast<std::uint16_t>(rng() % 4096));
        block.push_back(rec);
      }
    const auto params = belmorv3(
        channels, windows, samples,
        fmt::format("  n_channel_headers: {}\n  n_event_headers: {}\n  n_footer_words: {}\n",
                    channel_headers, h, 5 - h));
    const auto bytes = encode(blocks, frame);
    const auto pair_channels = table_channels(bytes.size(), channels, windows, channel_len, h, 1);
    ASSERT_TRUE(pair_channels);
    auto e = tarn::parse_event(params, bytes);
    // Another channel count that fits the length cuts other blocks.
    if (*pair_channels != m) {
      ASSERT_TRUE(e || e.error() == ParsingError::InvalidChannel);
      continue;
    }
    ASSERT_TRUE(e) << i << ": " << tarn::message(e.error());
    expect_record(*e, expected_record(blocks, channels, windows, samples), std::to_string(i));
    ++compared;
  }
  EXPECT_GT(compared, 1500);
}

TEST(Belmorv3, ArbitraryBytesGiveConsistentRecordsOrErrors) {
  std::mt19937 rng(98);
  int parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::uint64_t channels = rng() % 5, windows = rng() % 20, samples = rng() % 4;
    const std::uint64_t channel_headers = rng() % 3;
    const std::string keys = fmt::format(
        "  n_channel_headers: {}\n  n_event_headers: {}\n  n_footer_words: {}\n  n_window_headers: "
        "{}\n"
        "  chanmask: {}\n  chan_shift: {}\n",
        channel_headers, rng() % 7, rng() % 4, rng() % 3, rng() % 65536, rng() % 20);
    auto parser = tarn::Parser::for_params(belmorv3(channels, windows, samples, keys));
    ASSERT_TRUE(parser);
    std::vector<std::uint8_t> bytes(rng() % 80);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 0);
    auto e = parser->parse(bytes);
    if (!e) continue;
    ++parsed;
    ASSERT_EQ(e->data.size(), channels);
    ASSERT_EQ(e->window_labels.size(), channels);
    ASSERT_EQ(e->time.size(), channels);
    for (std::size_t c = 0; c < channels; ++c) {
      EXPECT_EQ(e->data[c].size(), e->window_labels[c].size() * (samples + channel_headers - 1));
      EXPECT_EQ(e->time[c].size(), e->window_labels[c].size() * samples);
    }
  }
  EXPECT_GT(parsed, 80);
}

TEST(Belmorv3, CsvRowsOfOneEvent) {
  const auto params = belmorv3(2, 8, 2);
  auto e = tarn::parse_event(
      params, encode({{{1, 7, {5, 6}}, {0, 7, {1, 2}}}, {{0, 0, {3, 4}}, {1, 0, {7, 8}}}}));
  ASSERT_TRUE(e) << tarn::message(e.error());
  const Event records[] = {*e};
  EXPECT_EQ(tarn::events_to_csv(records, params),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
            "0,0,7,1,0,7,5,0\n"
            "0,0,7,2,1,7,6,1\n"
            "0,0,0,3,2,0,7,2\n"
            "0,0,0,4,3,0,8,3\n");
}

}  // namespace
