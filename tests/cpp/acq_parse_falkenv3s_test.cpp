// The falkenv3s event format: channel and window counts found from the event length, records
// placed by their own channel field, with events built by an encoder of the stored layout.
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

Params falkenv3s(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                 const std::string& extra = "") {
  return parsetest::model_params("falkenv3s", channels, windows, samples, extra);
}

// One channel record: its header names `channel` (bits 8-9) and `label` (bits 0-7); the
// sample words carry the values unshifted in bits 0-12.
struct Record {
  std::uint16_t channel;
  std::uint16_t label;
  std::vector<std::uint16_t> values;
};
using Block = std::vector<Record>;

// How many header, footer and extra words per block the encoder writes. Every word that the
// format does not interpret is 0xFFFF, which would name channel 3, window 255 if read.
struct Frame {
  std::uint64_t header_words = 3;
  std::uint64_t footer_words = 1;
  std::uint64_t block_extra_words = 0;
};

std::vector<std::uint8_t> encode(const std::vector<Block>& blocks, const Frame& frame = {}) {
  std::vector<std::uint16_t> words(frame.header_words, 0xFFFF);
  for (const auto& block : blocks) {
    for (const auto& r : block) {
      words.push_back(static_cast<std::uint16_t>((r.channel << 8) | r.label));
      words.insert(words.end(), r.values.begin(), r.values.end());
    }
    words.insert(words.end(), frame.block_extra_words, 0xFFFF);
  }
  words.insert(words.end(), frame.footer_words, 0xFFFF);
  return parsetest::big_endian_bytes(words);
}

// What the blocks should parse to with `slots` channel slots: each channel collects its
// records in event order; its times follow each label's distance from the channel's first
// label on the ring of `windows` (no 16-bit wrap at the sizes used here).
Event expected_record(const std::vector<Block>& blocks, std::size_t slots, std::uint64_t windows,
                      std::uint64_t samples) {
  Event e;
  e.kind = EventKind::Falkenv3S;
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
  EXPECT_EQ(got.kind, EventKind::Falkenv3S) << what;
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

TEST(Falkenv3s, ParsesRecordsIntoTheChannelsTheyName) {
  struct Case {
    const char* what;
    Params params;
    std::vector<Block> blocks;
    Frame frame;
    std::size_t slots;
  };
  const Case cases[] = {
      // 272 bytes: (4, 1), (2, 2) and (1, 4) all fit; the largest channel count wins.
      {"four channels, one window",
       falkenv3s(4, 256, 32),
       {{{0, 9, ramp(0, 32)}, {1, 9, ramp(100, 32)}, {2, 9, ramp(200, 32)}, {3, 9, ramp(300, 32)}}},
       {},
       4},
      {"channels 0 and 1 twice each",
       falkenv3s(4, 256, 32),
       {{{0, 9, ramp(0, 32)},
         {1, 9, ramp(100, 32)},
         {0, 10, ramp(40, 32)},
         {1, 10, ramp(140, 32)}}},
       {},
       4},
      {"records out of channel order, windows wrapping",
       falkenv3s(2, 256, 2),
       {{{1, 255, {5, 6}}, {0, 255, {1, 2}}}, {{0, 0, {3, 4}}, {1, 0, {7, 8}}}},
       {},
       2},
      // Three records of 3 words fit only (3, 1) and (1, 3): three slots, not `channels`.
      {"fewer channels than configured",
       falkenv3s(4, 4, 2),
       {{{2, 1, {1, 2}}, {0, 1, {3, 4}}, {1, 1, {5, 6}}}},
       {},
       3},
      {"one window of one channel", falkenv3s(1, 2, 3), {{{0, 7, {8191, 0, 1}}}}, {}, 1},
      {"window footer words between blocks",
       falkenv3s(2, 8, 2, "  n_window_headers: 1\n  n_window_footers: 1\n"),
       {{{0, 3, {1, 2}}, {1, 3, {3, 4}}}, {{1, 4, {5, 6}}, {0, 4, {7, 8}}}},
       {3, 1, 1},
       2},
      {"other header and footer sizes",
       falkenv3s(2, 8, 1, "  n_event_headers: 0\n  n_footer_words: 4\n"),
       {{{1, 6, {9}}, {0, 6, {8}}}},
       {0, 4, 0},
       2},
  };
  for (const auto& c : cases) {
    auto e = tarn::parse_event(c.params, encode(c.blocks, c.frame));
    ASSERT_TRUE(e) << c.what << ": " << tarn::message(e.error());
    expect_record(*e, expected_record(c.blocks, c.slots, c.params.windows, c.params.samples),
                  c.what);
  }

  // Spelled out once: channel 1 is filled from the first record of each block.
  auto e = tarn::parse_event(cases[2].params, encode(cases[2].blocks));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, (tarn::PerChannel<float>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
  EXPECT_EQ(e->window_labels, (tarn::PerChannel<std::uint16_t>{{255, 0}, {255, 0}}));
  EXPECT_EQ(e->time, (tarn::PerChannel<std::uint16_t>{{0, 1, 2, 3}, {0, 1, 2, 3}}));
}

TEST(Falkenv3s, MasksAndShiftsFields) {
  // A header of all ones: channel (0xFFFF & 1023) >> 8 = 3, label 255; samples 8191.
  const std::vector<std::uint16_t> words = {0, 0, 0, 0xFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0, 0};
  auto e = tarn::parse_event(falkenv3s(4, 2, 1), parsetest::big_endian_bytes(words));
  ASSERT_TRUE(e) << tarn::message(e.error());
  EXPECT_EQ(e->window_labels[3], std::vector<std::uint16_t>{255});
  EXPECT_EQ(e->data[3], std::vector<float>{8191});
  EXPECT_EQ(e->window_labels[0], (std::vector<std::uint16_t>{0, 0, 0}));

  // n_last_bits shifts labels and samples; shift counts are taken modulo 16.
  auto shifted = tarn::parse_event(falkenv3s(4, 2, 1, "  n_last_bits: 17\n  chan_shift: 24\n"),
                                   parsetest::big_endian_bytes(words));
  ASSERT_TRUE(shifted) << tarn::message(shifted.error());
  EXPECT_EQ(shifted->window_labels[3], std::vector<std::uint16_t>{127});
  EXPECT_EQ(shifted->data[3], std::vector<float>{4095});

  // Other masks: channel in the low byte, label in the high byte, all 16 sample bits.
  auto custom = tarn::parse_event(
      falkenv3s(2, 2, 1,
                "  chanmask: 0x00FF\n  chan_shift: 0\n  windmask: 0xFF00\n  datamask: 0xFFFF\n"),
      parsetest::big_endian_bytes({0, 0, 0, 0x0501, 0xFFFF, 0x0700, 0x1234, 0}));
  ASSERT_TRUE(custom) << tarn::message(custom.error());
  EXPECT_EQ(custom->window_labels, (tarn::PerChannel<std::uint16_t>{{0x0700}, {0x0500}}));
  EXPECT_EQ(custom->data, (tarn::PerChannel<float>{{0x1234}, {65535}}));
}

TEST(Falkenv3s, ExtraBlockWordsAreNeverRecords) {
  // Two extra words per block are as long as a record (samples 1); read as one they would
  // give channel 0 another window.
  auto p = falkenv3s(2, 8, 1, "  n_window_headers: 2\n  n_window_footers: 2\n");
  std::vector<std::uint16_t> words = {0, 0, 0, 0x0003, 1, 0x0103, 2, 0x0000, 0x0000, 0};
  auto e = tarn::parse_event(p, parsetest::big_endian_bytes(words));
  ASSERT_TRUE(e) << tarn::message(e.error());
  EXPECT_EQ(e->window_labels, (tarn::PerChannel<std::uint16_t>{{3}, {3}}));
  EXPECT_EQ(e->data, (tarn::PerChannel<float>{{1}, {2}}));
}

TEST(Falkenv3s, Errors) {
  const auto four = encode(
      {{{0, 1, ramp(0, 32)}, {1, 1, ramp(0, 32)}, {2, 1, ramp(0, 32)}, {3, 1, ramp(0, 32)}}});
  ASSERT_EQ(four.size(), 272u);
  std::vector<Block> all_windows(
      256,
      Block{{0, 0, ramp(0, 32)}, {1, 0, ramp(0, 32)}, {2, 0, ramp(0, 32)}, {3, 0, ramp(0, 32)}});
  const auto all = encode(all_windows);
  ASSERT_EQ(all.size(), 2u * (3 + 256 * 33 * 4 + 1));
  all_windows.pop_back();
  struct Case {
    const char* what;
    Params params;
    std::vector<std::uint8_t> bytes;
    std::optional<ParsingError> error;  // nothing: parses
  };
  const Case cases[] = {
      {"empty event", falkenv3s(4, 256, 32), {}, ParsingError::MissingData},
      {"three bytes", falkenv3s(4, 256, 32), {1, 2, 3}, ParsingError::UnexpectedLength},
      {"odd length",
       falkenv3s(4, 256, 32),
       {four.begin(), four.end() - 1},
       ParsingError::UnexpectedLength},
      {"one word short",
       falkenv3s(4, 256, 32),
       {four.begin(), four.end() - 2},
       ParsingError::UnexpectedLength},
      {"all 256 windows", falkenv3s(4, 256, 32), all, ParsingError::UnexpectedLength},
      {"255 windows", falkenv3s(4, 256, 32), encode(all_windows), std::nullopt},
      {"a single window needs two windows on the ring", falkenv3s(4, 1, 32), four,
       ParsingError::UnexpectedLength},
      {"no channels", falkenv3s(0, 256, 32), four, ParsingError::UnexpectedLength},
      {"channel 5 of 4", falkenv3s(4, 256, 32, "  chanmask: 1792\n"),
       encode(
           {{{0, 1, ramp(0, 32)}, {1, 1, ramp(0, 32)}, {5, 1, ramp(0, 32)}, {3, 1, ramp(0, 32)}}}),
       ParsingError::InvalidChannel},
      // The event holds three channels, so channel 3 has no slot even with channels 4.
      {"channel at the event's channel count", falkenv3s(4, 4, 2),
       encode({{{2, 1, {1, 2}}, {3, 1, {3, 4}}, {1, 1, {5, 6}}}}), ParsingError::InvalidChannel},
      {"records of no words", falkenv3s(4, 256, 0, "  n_channel_headers: 0\n"), four,
       ParsingError::InvalidParameters},
      {"record length that overflows", falkenv3s(4, 256, 18446744073709551615u), four,
       ParsingError::InvalidParameters},
      {"absurd channel count", falkenv3s(1u << 20, 256, 32), four, ParsingError::InvalidParameters},
      {"block words that disagree", falkenv3s(4, 256, 32, "  n_window_headers: 1\n"), four,
       ParsingError::InvalidParameters},
      {"header and footer longer than the event", falkenv3s(4, 256, 32, "  n_event_headers: 200\n"),
       four, ParsingError::UnexpectedLength},
  };
  for (const auto& c : cases) {
    auto e = tarn::parse_event(c.params, c.bytes);
    if (!c.error) {
      ASSERT_TRUE(e) << c.what << ": " << tarn::message(e.error());
      EXPECT_EQ(e->window_labels[3].size(), 255u) << c.what;
      continue;
    }
    ASSERT_FALSE(e) << c.what;
    EXPECT_EQ(e.error(), *c.error) << c.what << ": " << tarn::message(e.error());
  }
}

TEST(Falkenv3s, ReusedRecordMatchesAFreshOne) {
  // The slot count follows each event, so a reused record must shrink and grow with it.
  auto parser = tarn::Parser::for_params(falkenv3s(4, 8, 2));
  ASSERT_TRUE(parser);
  const auto four = encode({{{0, 1, {1, 2}}, {1, 1, {3, 4}}, {2, 1, {5, 6}}, {3, 1, {7, 8}}}});
  const auto three = encode({{{2, 4, {9, 9}}, {0, 4, {8, 8}}, {0, 5, {7, 7}}}});
  Event reused;
  for (const auto* bytes : {&four, &three, &four}) {
    ASSERT_TRUE(parser->parse_into(*bytes, reused));
    auto fresh = parser->parse(*bytes);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(reused.data, fresh->data);
    EXPECT_EQ(reused.window_labels, fresh->window_labels);
    EXPECT_EQ(reused.time, fresh->time);
  }
  EXPECT_EQ(reused.data.size(), 4u);
}

// The length table as written: every (channels, windows) pair that gives `bytes`, largest
// channel count first; a lone pair is taken as it is, else the first whose block fits.
std::optional<std::uint64_t> table_channels(std::uint64_t bytes, std::uint64_t channels,
                                            std::uint64_t windows, std::uint64_t channel_len,
                                            std::uint64_t h, std::uint64_t footer,
                                            std::uint64_t extra) {
  std::vector<std::uint64_t> found;
  for (std::uint64_t m = channels; m >= 1; --m)
    for (std::uint64_t l = 1; l < windows; ++l)
      if (2 * (l * (m * channel_len + extra) + h + footer) == bytes) found.push_back(m);
  if (found.size() == 1) return found[0];
  for (auto m : found)
    if (bytes >= 2 * (h + m * channel_len + extra)) return m;
  return std::nullopt;
}

TEST(Falkenv3s, RandomShapesRoundTrip) {
  std::mt19937 rng(77);
  int compared = 0, other_count = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t channels = 1 + rng() % 4, windows = 2 + rng() % 255;
    const std::uint64_t m = 1 + rng() % channels,
                        l = 1 + rng() % std::min<std::uint64_t>(windows - 1, 6);
    const std::uint64_t channel_headers = rng() % 3,
                        samples = (channel_headers == 0 ? 1 : 0) + rng() % 5;
    const Frame frame{rng() % 5, rng() % 4, rng() % 3};
    const std::uint64_t channel_len = samples + channel_headers;
    std::vector<Block> blocks(l);
    for (auto& block : blocks)
      for (std::uint64_t r = 0; r < m; ++r) {
        Record rec{
            static_cast<std::uint16_t>(rng() % m), static_cast<std::uint16_t>(rng() % windows), {}};
        for (std::uint64_t s = 1; s < channel_len; ++s)
          rec.values.push_back(static_cast<std::uint16_t>(rng() % 8192));
        block.push_back(rec);
      }
    const auto params = falkenv3s(
        channels, windows, samples,
        fmt::format("  n_channel_headers: {}\n  n_event_headers: {}\n  n_footer_words: {}\n"
                    "  n_window_headers: {}\n  n_window_footers: {}\n",
                    channel_headers, frame.header_words, frame.footer_words,
                    frame.block_extra_words, frame.block_extra_words));
    const auto bytes = encode(blocks, frame);
    const auto slots =
        table_channels(bytes.size(), channels, windows, channel_len, frame.header_words,
                       frame.footer_words, frame.block_extra_words);
    ASSERT_TRUE(slots);
    auto e = tarn::parse_event(params, bytes);
    // Another channel count that fits the length cuts other blocks; without extra words the
    // records follow each other all the same.
    if (*slots != m && frame.block_extra_words != 0) {
      ASSERT_TRUE(e || e.error() == ParsingError::InvalidChannel);
      if (e) {
        EXPECT_EQ(e->data.size(), *slots);
      }
      continue;
    }
    other_count += *slots != m;
    ASSERT_TRUE(e) << i << ": " << tarn::message(e.error());
    expect_record(*e, expected_record(blocks, *slots, windows, samples), std::to_string(i));
    ++compared;
  }
  EXPECT_GT(compared, 1500);
  EXPECT_GT(other_count, 20);
}

TEST(Falkenv3s, ArbitraryBytesGiveConsistentRecordsOrErrors) {
  std::mt19937 rng(99);
  int parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::uint64_t channels = rng() % 5, windows = rng() % 20, samples = rng() % 4;
    const std::uint64_t channel_headers = rng() % 3, extra = rng() % 2;
    const std::string keys = fmt::format(
        "  n_channel_headers: {}\n  n_event_headers: {}\n  n_footer_words: {}\n  n_window_headers: "
        "{}\n"
        "  n_window_footers: {}\n  chanmask: {}\n  chan_shift: {}\n",
        channel_headers, rng() % 4, rng() % 3, extra, extra, rng() % 65536, rng() % 20);
    auto parser = tarn::Parser::for_params(falkenv3s(channels, windows, samples, keys));
    ASSERT_TRUE(parser);
    std::vector<std::uint8_t> bytes(rng() % 80);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 0);
    auto e = parser->parse(bytes);
    if (!e) continue;
    ++parsed;
    ASSERT_GE(e->data.size(), 1u);
    ASSERT_LE(e->data.size(), channels);
    ASSERT_EQ(e->window_labels.size(), e->data.size());
    ASSERT_EQ(e->time.size(), e->data.size());
    for (std::size_t c = 0; c < e->data.size(); ++c) {
      EXPECT_EQ(e->data[c].size(), e->window_labels[c].size() * (samples + channel_headers - 1));
      EXPECT_EQ(e->time[c].size(), e->window_labels[c].size() * samples);
    }
  }
  EXPECT_GT(parsed, 80);
}

TEST(Falkenv3s, CsvRowsOfOneEvent) {
  const auto params = falkenv3s(2, 8, 2);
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
