// The ivorel16 event format, with events built byte by byte by an encoder of the layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acq/csv_export.h"
#include "acq/parse/parser.h"
#include "parse_test_support.h"

namespace {

using tarn::Event;
using tarn::EventKind;
using tarn::Params;
using tarn::ParsingError;

Params ivorel16(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                const std::string& extra = "") {
  return parsetest::model_params("ivorel16", channels, windows, samples, extra);
}

// One channel record: its header word and the sample values it carries (stored inverted).
struct Record {
  std::uint16_t header;
  std::vector<std::uint16_t> values = {};
};

// The default header word: channel in the high byte, start window in the low byte.
std::uint16_t header(std::uint16_t channel, std::uint16_t start) {
  // `start` must stay below 256, since a larger value would spill into the channel byte: header(0,
  // 256) would name channel 1.
  return static_cast<std::uint16_t>(channel << 8 | start);
}

// Byte counts of the parts around the records; filler bytes make misplaced reads visible.
struct Layout {
  // The first two counts are in bytes, the window counts in 16-bit words. No padding is added, so
  // the default single head byte puts each word at an odd offset. Counts that differ from these
  // defaults must also reach the parser through its parameters.
  std::size_t head_bytes = 1;
  std::size_t foot_bytes = 2;
  std::size_t window_headers = 1;
  std::size_t window_footers = 1;
};

// `noise` is xor-ed into every stored sample word; bits outside the data mask must not matter.
std::vector<std::uint8_t> encode(const std::vector<Record>& records, const Layout& layout = {},
                                 std::uint16_t noise = 0) {
  std::vector<std::uint8_t> out(layout.head_bytes, 0xEE);
  for (const auto& r : records) {
    parsetest::put_little_endian(out, r.header);
    // The record's header word counts as the first window header, so spare words begin with the
    // second and sit between it and the values.
    for (std::size_t i = 1; i < layout.window_headers; ++i)
      parsetest::put_little_endian(out, 0x5A5A);
    // The cast drops the upper half that ~ sets when it works on an int. Without noise, 0 is
    // stored as 0xFFFF and 1023 as 0xFC00; the parser has to undo the inversion before it masks.
    for (auto v : r.values)
      parsetest::put_little_endian(out, static_cast<std::uint16_t>(~v ^ noise));
    for (std::size_t i = 0; i < layout.window_footers; ++i)
      parsetest::put_little_endian(out, 0xA5A5);
  }
  out.insert(out.end(), layout.foot_bytes, 0xDD);
  return out;
}

std::vector<std::uint16_t> iota(std::uint16_t from, std::size_t count) {
  std::vector<std::uint16_t> v(count);
  for (auto& x : v) x = from++;
  return v;
}

std::vector<float> floats(const std::vector<std::uint16_t>& v) { return {v.begin(), v.end()}; }

struct Channel {
  std::vector<float> data;
  std::vector<std::uint16_t> labels;
  std::vector<std::uint16_t> time;
};

// A channel read once round the ring: its times run from 0 over all its values.
Channel whole_ring(const std::vector<std::uint16_t>& values, std::vector<std::uint16_t> labels) {
  // Holds for a single record whose labels follow each other round the ring, because each window
  // is then one step after the last, wherever the start is. A channel named twice needs its times
  // written out.
  return {floats(values), std::move(labels), iota(0, values.size())};
}

void expect_record(const Event& e, std::size_t slots, const std::map<std::size_t, Channel>& filled,
                   const std::string& what) {
  EXPECT_EQ(e.kind, EventKind::Ivorel16) << what;
  ASSERT_EQ(e.data.size(), slots) << what;
  ASSERT_EQ(e.window_labels.size(), slots) << what;
  ASSERT_EQ(e.time.size(), slots) << what;
  EXPECT_TRUE(e.timing.empty()) << what;
  for (std::size_t c = 0; c < slots; ++c) {
    // A channel missing from `filled` must be present but empty, so a record placed in the wrong
    // channel fails twice: where it is missing and where it is extra.
    auto it = filled.find(c);
    Channel want = it == filled.end() ? Channel{} : it->second;
    EXPECT_EQ(e.data[c], want.data) << what << ", channel " << c;
    EXPECT_EQ(e.window_labels[c], want.labels) << what << ", channel " << c;
    EXPECT_EQ(e.time[c], want.time) << what << ", channel " << c;
  }
}

TEST(Ivorel16, ParsesRecordsIntoChannels) {
  struct Case {
    const char* what;
    Params params;
    std::vector<std::uint8_t> bytes;
    std::map<std::size_t, Channel> filled;
  };
  // Stored word 0x1234 inverts to 0xEDCB, whose low ten bits are 0x1CB = 459. In the channel named
  // twice the first label is 1, so a later 3 is 2 steps on and 0 is 0 + 4 - 1 = 3. Header 0xFFFE
  // starts at 65534, and adding 2 windows passes 65535: the values are kept, but there are no
  // labels and so no times. In the row with chan_shift 16, 0x0031 & 0x000F names channel 1, so
  // that shift moves nothing.
  const Case cases[] = {
      {"records in any channel order, each starting at its own window",
       ivorel16(3, 4, 2),
       encode(
           {{header(2, 2), iota(1, 8)}, {header(0, 0), iota(100, 8)}, {header(1, 3), iota(7, 8)}}),
       {{0, whole_ring(iota(100, 8), {0, 1, 2, 3})},
        {1, whole_ring(iota(7, 8), {3, 0, 1, 2})},
        {2, whole_ring(iota(1, 8), {2, 3, 0, 1})}}},
      {"header 0x0302 names channel 3 starting at window 2",
       ivorel16(4, 4, 8),
       encode({{header(0, 0), iota(0, 32)},
               {0x0302, iota(500, 32)},
               {header(1, 0), iota(0, 32)},
               {header(2, 0), iota(0, 32)}}),
       {{0, whole_ring(iota(0, 32), {0, 1, 2, 3})},
        {1, whole_ring(iota(0, 32), {0, 1, 2, 3})},
        {2, whole_ring(iota(0, 32), {0, 1, 2, 3})},
        {3, whole_ring(iota(500, 32), {2, 3, 0, 1})}}},
      {"sample bits are inverted, then masked",
       ivorel16(1, 1, 4),
       {0xEE, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFC, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0xDD, 0xDD},
       {{0, {{0, 1023, 1023, 459}, {0}, {0, 1, 2, 3}}}}},
      {"a start beyond the ring is taken modulo windows",
       ivorel16(1, 4, 1),
       encode({{header(0, 5), {1, 2, 3, 4}}}),
       {{0, {{1, 2, 3, 4}, {1, 2, 3, 0}, {0, 1, 2, 3}}}}},
      {"a channel named twice gets both records, timed from its first label",
       ivorel16(2, 4, 1),
       encode({{header(0, 1), {1, 2, 3, 4}}, {header(0, 3), {5, 6, 7, 8}}}),
       {{0, {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 0, 3, 0, 1, 2}, {0, 1, 2, 3, 2, 3, 0, 1}}}}},
      {"labels that would pass 65535 are left out",
       ivorel16(1, 2, 1, "  chanmask: 0\n  windmask: 0xFFFF\n"),
       encode({{0xFFFE, {3, 4}}}),
       {{0, {{3, 4}, {}, {}}}}},
      {"other masks, header and footer lengths",
       ivorel16(2, 2, 1,
                "  chanmask: 0x000F\n  chan_shift: 16\n  windmask: 0x0030\n  data_mask: 0xFFFF\n"
                "  n_window_headers: 3\n  n_window_footers: 0\n  n_chip_footers: 5\n"),
       encode({{0x0031, {0xFFFF, 0x0000}}, {0x00F0, {9, 10}}}, {1, 5, 3, 0}),
       // start window 0x30 = 48, taken modulo 2
       {{0, {{9, 10}, {0, 1}, {0, 1}}}, {1, {{65535, 0}, {0, 1}, {0, 1}}}}},
      {"no channels: header and footer only", ivorel16(0, 4, 2), encode({}), {}},
  };
  for (const auto& c : cases) {
    auto e = tarn::parse_event(c.params, c.bytes);
    ASSERT_TRUE(e) << c.what << ": " << tarn::message(e.error());
    expect_record(*e, c.params.channels, c.filled, c.what);
  }
}

TEST(Ivorel16, LengthParameterAndChannelErrors) {
  // 16 channels of 4 windows x 8 samples: 3 + 2 x 16 x 34 = 1091 bytes.
  std::vector<Record> sixteen;
  for (std::uint16_t c = 0; c < 16; ++c) sixteen.push_back({header(c, 0), iota(c, 32)});
  const auto good = encode(sixteen);
  ASSERT_EQ(good.size(), 1091u);
  // The base event has to parse, otherwise the rows below could fail for a reason other than the
  // one they name.
  ASSERT_TRUE(tarn::parse_event(ivorel16(16, 4, 8), good));
  auto resized = [&](std::size_t n) {
    auto b = good;
    b.resize(n, 0xDD);
    return b;
  };
  auto naming_16 = sixteen;
  // The record keeps its length, so the channel number alone is at fault; with 16 slots the
  // highest valid one is 15.
  naming_16[5].header = header(16, 0);
  constexpr std::uint64_t kMax = 18446744073709551615u;

  struct Case {
    const char* what;
    Params params;
    std::vector<std::uint8_t> bytes;
    ParsingError error;
  };
  // Empty input takes precedence over bad parameters, hence MissingData even with kMax windows and
  // samples. Unchecked 64-bit sums would wrap to something small: 2^32 x 2^32 becomes 0, and 1 + 1
  // + kMax becomes 1. In the event length row a record of 2^60 values still fits, and the factor
  // of 65536 channels is what overflows. A 16-bit field has 65536 values, so 65537 slots is one
  // too many.
  const Case cases[] = {
      {"empty event", ivorel16(16, 4, 8), {}, ParsingError::MissingData},
      {"empty event, whatever the parameters",
       ivorel16(16, kMax, kMax),
       {},
       ParsingError::MissingData},
      {"one byte short", ivorel16(16, 4, 8), resized(1090), ParsingError::UnexpectedLength},
      {"one byte long", ivorel16(16, 4, 8), resized(1092), ParsingError::UnexpectedLength},
      {"length of another channel count", ivorel16(15, 4, 8), good, ParsingError::UnexpectedLength},
      {"a record naming channel 16 of 16", ivorel16(16, 4, 8), encode(naming_16),
       ParsingError::InvalidChannel},
      {"records without words", ivorel16(1, 0, 4, "  n_window_headers: 0\n  n_window_footers: 0\n"),
       std::vector<std::uint8_t>(3), ParsingError::InvalidParameters},
      // One header word per record would otherwise bring a ring of 65535 labels.
      {"windows of no samples", ivorel16(4, 65535, 0, "  windmask: 0\n"),
       encode({{0}, {0}, {0}, {0}}), ParsingError::InvalidParameters},
      {"windows x samples overflows", ivorel16(1, 1ull << 32, 1ull << 32), good,
       ParsingError::InvalidParameters},
      {"record length overflows", ivorel16(1, 1, 1, fmt::format("  n_window_footers: {}\n", kMax)),
       good, ParsingError::InvalidParameters},
      {"event length overflows", ivorel16(65536, 1ull << 40, 1ull << 20), good,
       ParsingError::InvalidParameters},
      {"header length overflows", ivorel16(16, 4, 8, fmt::format("  n_chip_headers: {}\n", kMax)),
       good, ParsingError::InvalidParameters},
      {"more slots than a channel field can name", ivorel16(65537, 4, 8), good,
       ParsingError::InvalidParameters},
  };
  for (const auto& c : cases) {
    auto e = tarn::parse_event(c.params, c.bytes);
    ASSERT_FALSE(e) << c.what;
    EXPECT_EQ(e.error(), c.error) << c.what << ": " << tarn::message(e.error());
  }
}

// The records start after n_chip_headers bytes, and exactly `channels` of them are read: a
// footer long enough to hold a record is still a footer.
TEST(Ivorel16, HeaderAndFooterLengthsFrameTheRecords) {
  const std::vector<Record> records = {{header(1, 1), {10, 20}}, {header(0, 0), {30, 40}}};
  const std::map<std::size_t, Channel> filled = {{0, whole_ring({30, 40}, {0, 1})},
                                                 {1, whole_ring({10, 20}, {1, 0})}};
  struct Case {
    std::size_t head, foot;
  };
  // A record here is four words, or 8 bytes, so the 9-byte footer has room for another one. With
  // no foot bytes the fill below covers an empty range.
  for (const Case c : {Case{0, 2}, Case{3, 2}, Case{1, 9}, Case{2, 0}}) {
    const std::string what = fmt::format("{} header bytes, {} footer bytes", c.head, c.foot);
    auto bytes = encode(records, {c.head, c.foot, 1, 1});
    // 0xFF footer bytes would name channel 255 if read as a record.
    std::fill(bytes.end() - static_cast<std::ptrdiff_t>(c.foot), bytes.end(), 0xFF);
    auto e = tarn::parse_event(
        ivorel16(2, 2, 1,
                 fmt::format("  n_chip_headers: {}\n  n_chip_footers: {}\n", c.head, c.foot)),
        bytes);
    ASSERT_TRUE(e) << what << ": " << tarn::message(e.error());
    expect_record(*e, 2, filled, what);
  }
}

// Random shapes and layouts through the encoder, parsed into one reused record; the expected
// record is worked out here from the encoded records.
TEST(Ivorel16, RandomRoundTrip) {
  std::mt19937 rng(20240611);
  Event reused;
  for (int i = 0; i < 400; ++i) {
    // Zero channels and zero windows are included, but samples start at 1 because windows of no
    // samples are refused as invalid parameters.
    const std::uint64_t channels = rng() % 7, windows = rng() % 6, samples = 1 + rng() % 4;
    const Layout layout{rng() % 4, rng() % 5, 1 + rng() % 3, rng() % 3};
    const auto params =
        ivorel16(channels, windows, samples,
                 fmt::format("  n_chip_headers: {}\n  n_chip_footers: {}\n  n_window_headers: {}\n"
                             "  n_window_footers: {}\n",
                             layout.head_bytes, layout.foot_bytes, layout.window_headers,
                             layout.window_footers));
    std::vector<Record> records;
    std::map<std::size_t, Channel> filled;
    for (std::uint64_t r = 0; r < channels; ++r) {
      // Drawn with repetition, so a channel may be named several times or not at all. The
      // remainder never divides by zero, as the loop does not run without channels.
      const auto c = static_cast<std::uint16_t>(rng() % channels);
      const auto start = static_cast<std::uint16_t>(rng() % 256);
      Record rec{header(c, start), {}};
      // Values stay below 1024, the range of the default data mask; larger ones would not survive
      // the round trip.
      for (std::uint64_t v = 0; v < windows * samples; ++v)
        rec.values.push_back(static_cast<std::uint16_t>(rng() % 1024));
      records.push_back(rec);
      Channel& want = filled[c];
      want.data.insert(want.data.end(), rec.values.begin(), rec.values.end());
      for (std::uint64_t k = 0; k < windows; ++k) {
        const auto label = static_cast<std::uint16_t>((start + k) % windows);
        // Times count from the channel's first label in the whole event, so a second record is
        // measured from the start of the first. With 5 windows and first label 3, label 1 lies (1
        // + 5 - 3) % 5 = 3 steps on.
        const std::uint16_t first = want.labels.empty() ? label : want.labels.front();
        want.labels.push_back(label);
        const std::uint64_t distance = (label + windows - first) % windows;
        for (std::uint64_t s = 0; s < samples; ++s)
          want.time.push_back(static_cast<std::uint16_t>(distance * samples + s));
      }
    }
    const auto noise = static_cast<std::uint16_t>(rng() & 0xFC00);
    auto parser = tarn::Parser::for_params(params);
    ASSERT_TRUE(parser);
    const auto bytes = encode(records, layout, noise);
    // Such an event is an error and not an empty record. `reused` keeps the previous case's
    // contents for the next one to replace.
    if (bytes.empty()) {  // no channels, no header, no footer
      EXPECT_EQ(parser->parse(bytes).error(), ParsingError::MissingData);
      continue;
    }
    // Lists left from earlier cases with other shapes must not leak into this record.
    auto ok = parser->parse_into(bytes, reused);
    ASSERT_TRUE(ok) << i << ": " << tarn::message(ok.error());
    expect_record(reused, channels, filled, fmt::format("case {}", i));
  }
}

// Whatever the bytes and parameters: an error, or per channel whole records of values with
// a full ring of labels (or none) and samples times per label.
TEST(Ivorel16, ArbitraryBytesGiveConsistentRecordsOrErrors) {
  std::mt19937 rng(77);
  // Several masks narrow the channel field so that random headers often name an existing channel:
  // 0x0300 allows just 0 to 3, whereas the default field admits larger numbers such as 16.
  const std::string extras[] = {
      "",
      "  chanmask: 0x0300\n",
      "  chanmask: 0x0003\n  chan_shift: 0\n  windmask: 0xFFFF\n",
      "  n_window_headers: 0\n  chanmask: 0x0100\n",
      "  n_chip_headers: 0\n  chanmask: 0\n",
      "  n_window_footers: 0\n  n_chip_footers: 7\n  chanmask: 0x0C00\n  chan_shift: 10\n"};
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t channels = rng() % 5, windows = rng() % 5, samples = rng() % 4;
    auto parser = tarn::Parser::for_params(
        ivorel16(channels, windows, samples, extras[rng() % std::size(extras)]));
    ASSERT_TRUE(parser);
    const auto& p = parser->params();
    // One record in words; the chip header and footer are already in bytes, so only the records
    // are doubled. Two channels of 3 windows x 2 samples with default counts take 1 + 2 + 2 * 2 *
    // 8 = 35 bytes.
    const std::uint64_t u = p.n_window_headers + windows * samples + p.n_window_footers;
    std::size_t n = p.n_chip_headers + p.n_chip_footers + 2 * channels * u;
    if (rng() % 8 == 0) n = rng() % 40;
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    auto e = parser->parse(bytes);
    if (!e) continue;
    ++parsed;
    ASSERT_EQ(e->data.size(), channels);
    const std::uint64_t values = windows * samples;
    std::uint64_t records = 0, labels = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      const auto& mine = e->window_labels[c];
      if (values) {
        EXPECT_EQ(e->data[c].size() % values, 0u);
        records += e->data[c].size() / values;
        // An upper bound and not an equality, since a record can keep its values while its labels
        // are left out.
        EXPECT_LE(mine.size(), e->data[c].size() / values * windows);
      } else {
        EXPECT_TRUE(e->data[c].empty());
      }
      if (windows) {
        EXPECT_EQ(mine.size() % windows, 0u);
      }
      labels += mine.size();
      EXPECT_EQ(e->time[c].size(), mine.size() * samples);
      for (auto label : mine) EXPECT_LT(label, windows);
    }
    // Each record lands in one channel and an event holds `channels` of them, so the counts must
    // add up to that however they are spread.
    if (values) {
      EXPECT_EQ(records, channels);
    }
    EXPECT_LE(labels, channels * windows);
  }
  EXPECT_GT(parsed, 1000);
}

TEST(Ivorel16, CsvRowsOfOneEvent) {
  const auto params = ivorel16(2, 2, 2);
  auto e = tarn::parse_event(
      params, encode({{header(1, 1), {1023, 0, 512, 1}}, {header(0, 1), {5, 6, 7, 8}}}));
  ASSERT_TRUE(e) << tarn::message(e.error());
  const Event records[] = {*e};
  // Columns follow the channel number although channel 1's record comes first in the bytes. Both
  // channels start at window 1 of 2, and the rows keep that reading order, with window 0 second.
  // Each window fills two rows, one per sample, and repeats its label.
  EXPECT_EQ(tarn::events_to_csv(records, params),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
            "0,0,1,5,0,1,1023,0\n"
            "0,0,1,6,1,1,0,1\n"
            "0,0,0,7,2,0,512,2\n"
            "0,0,0,8,3,0,1,3\n");
}

}  // namespace
