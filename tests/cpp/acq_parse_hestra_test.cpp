// The hestra event format: fixed-size chip chunks of a chip header, four window records and
// a footer, with events written by an encoder of the layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "acq/csv_export.h"
#include "acq/metadata.h"
#include "acq/parse/event.h"
#include "acq/parse/parser.h"
#include "parse_test_support.h"

namespace {

using parsetest::big_endian_bytes;
using tarn::Event;
using tarn::EventKind;
using tarn::Params;
using tarn::ParsingError;

Params hestra(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
              const std::string& extra = "") {
  return parsetest::model_params("hestra", channels, windows, samples, extra);
}

// One window record as encode_words writes it. The parser has to place it at global channel 4 *
// chip + local, so chip 1 with local 2 is channel 6. `values` should hold Layout::samples entries,
// since the encoder copies it without checking its length.
struct Record {
  std::uint16_t label;
  std::uint16_t local;  // chip-local channel
  std::vector<std::uint16_t> values;
};
struct Chunk {
  std::uint16_t chip;
  std::vector<Record> records;  // four in a well-formed event
};

// Nothing links these counts to the Params given to the parser: a test that overrides a key such
// as n_footer_words has to set the same number here, and one that overrides none relies on these
// defaults.
struct Layout {
  std::size_t samples;
  std::size_t event_headers = 7;
  std::size_t window_headers = 2;
  std::size_t footer_words = 1;
  // Length of one chunk in 16-bit words. The final 1 is a word after the footer that no key
  // counts. One event header, three window headers and one sample give 1 + 4 * (3 + 1) + 1 + 1 =
  // 19 words.
  std::size_t chunk_words() const {
    return event_headers + 4 * (window_headers + samples) + footer_words + 1;
  }
};

// Each chunk is its chip index, the other header words, the records (label, channel, values,
// spare header words), then filler up to the chunk size: the footer and the two words after
// it. Words the parser must not interpret hold noise.
std::vector<std::uint16_t> encode_words(const std::vector<Chunk>& chunks, const Layout& layout) {
  std::vector<std::uint16_t> words;
  for (const auto& chunk : chunks) {
    // Filler is measured from here, so each chunk is padded to its own full size. A fifth record
    // uses up footer space first: with one header word, three-word records and four footer words,
    // the records end at word 16 of 18.
    const std::size_t start = words.size();
    words.push_back(chunk.chip);
    for (std::size_t h = 1; h < layout.event_headers; ++h) words.push_back(0xAAAA);
    for (const auto& r : chunk.records) {
      words.push_back(r.label);
      words.push_back(r.local);
      words.insert(words.end(), r.values.begin(), r.values.end());
      // Label and channel count as the first two header words, so spare ones begin with the third.
      // They go after the values, because the samples are expected directly behind the channel
      // word even when n_window_headers is 3.
      for (std::size_t h = 2; h < layout.window_headers; ++h) words.push_back(0xBBBB);
    }
    while (words.size() - start < layout.chunk_words()) words.push_back(0xCCCC);
  }
  return words;
}

std::vector<std::uint8_t> encode(const std::vector<Chunk>& chunks, const Layout& layout,
                                 std::vector<std::uint8_t> trailing = {}) {
  auto bytes = big_endian_bytes(encode_words(chunks, layout));
  bytes.insert(bytes.end(), trailing.begin(), trailing.end());
  return bytes;
}

struct Expected {
  tarn::PerChannel<std::uint16_t> labels;
  tarn::PerChannel<float> data;
  tarn::PerChannel<std::uint16_t> time;
};

// The floats can be compared exactly because a float represents each 16-bit integer without
// rounding.
void expect_record(const Event& e, const Expected& x, const std::string& what) {
  EXPECT_EQ(e.kind, EventKind::Hestrav1) << what;
  EXPECT_EQ(e.window_labels, x.labels) << what;
  EXPECT_EQ(e.data, x.data) << what;
  EXPECT_EQ(e.time, x.time) << what;
  EXPECT_TRUE(e.timing.empty()) << what;
}

// Samples 2: chip 0 reads windows 5, 6 on channels 0, 1; chip 1 windows 3, 4 on its
// channels 2, 3 (global 6, 7).
const std::vector<Chunk> kTwoChips = {
    {0, {{5, 0, {1, 2}}, {5, 1, {3, 4}}, {6, 0, {5, 6}}, {6, 1, {7, 65535}}}},
    {1, {{3, 2, {9, 10}}, {3, 3, {11, 12}}, {4, 2, {13, 14}}, {4, 3, {15, 16}}}},
};
// A channel joins its records in the order they are stored: channel 1 gets 3, 4 from window 5,
// then 7, 65535 from window 6. Times are steps from the channel's own first label times the sample
// count, so window 6, one step after 5, starts at time 2.
const Expected kTwoChipsRecord = {
    {{5, 6}, {5, 6}, {}, {}, {}, {}, {3, 4}, {3, 4}},
    {{1, 2, 5, 6}, {3, 4, 7, 65535}, {}, {}, {}, {}, {9, 10, 13, 14}, {11, 12, 15, 16}},
    {{0, 1, 2, 3}, {0, 1, 2, 3}, {}, {}, {}, {}, {0, 1, 2, 3}, {0, 1, 2, 3}},
};

TEST(Hestra, ParsesChipChunksIntoGlobalChannels) {
  const Layout two{.samples = 2};
  ASSERT_EQ(encode(kTwoChips, two).size(), 100u);  // 2 x (7 + 4 x 4 + 1 + 1) words
  struct Case {
    const char* what;
    Params params;
    std::vector<std::uint8_t> bytes;
    Expected expected;
  };
  // On the ring of 65536, labels 65535, 0, 1, 2 lie 0 to 3 steps from the first, and label 9 on
  // channel 1 is 10 steps past 65535. With four footer words a chunk has 18 words; take off the
  // last two and the one header word and 15 remain, which is five records of three.
  const Case cases[] = {
      {"two chips", hestra(8, 8, 2), encode(kTwoChips, two), kTwoChipsRecord},
      // The last four bytes are not interpreted: the last chunk needs only its first J bytes,
      // and up to four more bytes after whole chunks change nothing.
      {"two spare bytes", hestra(8, 8, 2), encode(kTwoChips, two, {0xFF, 0xFF}), kTwoChipsRecord},
      {"four spare bytes", hestra(8, 8, 2), encode(kTwoChips, two, {1, 2, 3, 4}), kTwoChipsRecord},
      {"single chunk, chip 1 before nothing",
       hestra(8, 8, 2),
       encode({kTwoChips[1]}, two),
       {{{}, {}, {}, {}, {}, {}, {3, 4}, {3, 4}},
        {{}, {}, {}, {}, {}, {}, {9, 10, 13, 14}, {11, 12, 15, 16}},
        {{}, {}, {}, {}, {}, {}, {0, 1, 2, 3}, {0, 1, 2, 3}}}},
      {"a chip read twice appends; labels use all 16 bits and wrap on a ring of 65536",
       hestra(2, 65536, 1, "  n_event_headers: 1\n  n_window_headers: 3\n"),
       encode({{0, {{65535, 0, {1}}, {65535, 1, {2}}, {0, 0, {3}}, {0, 1, {4}}}},
               {0, {{1, 0, {5}}, {9, 1, {6}}, {2, 0, {7}}, {10, 1, {8}}}}},
              {.samples = 1, .event_headers = 1, .window_headers = 3}),
       {{{65535, 0, 1, 2}, {65535, 0, 9, 10}},
        {{1, 3, 5, 7}, {2, 4, 6, 8}},
        {{0, 1, 2, 3}, {0, 1, 10, 11}}}},
      {"footer words that make up a whole record are read as a fifth one",
       hestra(4, 8, 1, "  n_event_headers: 1\n  n_footer_words: 4\n"),
       encode({{0, {{1, 0, {1}}, {1, 1, {2}}, {1, 2, {3}}, {1, 3, {4}}, {2, 3, {5}}}}},
              {.samples = 1, .event_headers = 1, .footer_words = 4}),
       {{{1}, {1}, {1}, {1, 2}}, {{1}, {2}, {3}, {4, 5}}, {{0}, {0}, {0}, {0, 1}}}},
      {"no samples: labels only",
       hestra(4, 8, 0),
       encode({{0, {{1, 0, {}}, {1, 1, {}}, {2, 2, {}}, {2, 3, {}}}}}, {.samples = 0}),
       {{{1}, {1}, {2}, {2}}, {{}, {}, {}, {}}, {{}, {}, {}, {}}}},
  };
  for (const auto& c : cases) {
    auto e = tarn::parse_event(c.params, c.bytes);
    ASSERT_TRUE(e) << c.what << ": " << tarn::message(e.error());
    expect_record(*e, c.expected, c.what);
  }
}

TEST(Hestra, ChunkSizeFromTheLayoutKeys) {
  // Defaults with samples 64: records of 66 words, chunks of 2 x (7 + 264 + 1 + 1) = 546
  // bytes, of which the first J = 542 must be present in the last one.
  std::vector<Chunk> chunks(2);
  // Labels and values can be worked out from the global channel c alone, as chip is c / 4 and
  // local is c % 4: channel 6 has label 1 + 2 = 3 and 64 values of 12.
  for (std::uint16_t chip = 0; chip < 2; ++chip) {
    chunks[chip].chip = chip;
    for (std::uint16_t local = 0; local < 4; ++local)
      chunks[chip].records.push_back(
          {static_cast<std::uint16_t>(chip + local), local,
           std::vector<std::uint16_t>(64, static_cast<std::uint16_t>(10 * chip + local))});
  }
  const auto bytes = encode(chunks, {.samples = 64});
  ASSERT_EQ(bytes.size(), 1092u);
  // Cut short or lengthened with spare bytes.
  auto sized = [&](std::size_t size) {
    auto b = bytes;
    b.resize(size, 7);
    return b;
  };
  auto p = hestra(8, 64, 64);
  // With the last four bytes set aside, 546 leaves exactly J = 542 bytes, 1094 leaves a whole
  // chunk and 544 more, and 1096 leaves two whole chunks. The first size therefore gives chip 0
  // alone, the others both chips.
  for (std::size_t size : {546u, 1092u, 1094u, 1096u}) {
    auto e = tarn::parse_event(p, sized(size));
    ASSERT_TRUE(e) << size << ": " << tarn::message(e.error());
    const std::size_t filled = size == 546 ? 4 : 8;
    for (std::size_t c = 0; c < 8; ++c) {
      std::vector<std::uint16_t> labels;
      std::vector<float> data;
      if (c < filled) {
        labels = {static_cast<std::uint16_t>(c / 4 + c % 4)};
        data.assign(64, static_cast<float>(10 * (c / 4) + c % 4));
      }
      EXPECT_EQ(e->window_labels[c], labels) << size << " " << c;
      EXPECT_EQ(e->data[c], data) << size << " " << c;
      EXPECT_EQ(e->time[c].size(), data.size()) << size << " " << c;
    }
  }
  // Less than a chunk; a last chunk below J bytes (1090 - 546 = 544, 1098 - 1092 = 2).
  for (std::size_t size : {0u, 544u, 1090u, 1098u})
    EXPECT_EQ(tarn::parse_event(p, sized(size)).error(), ParsingError::UnexpectedLength) << size;
}

TEST(Hestra, Errors) {
  const Layout two{.samples = 2};
  const auto good = encode(kTwoChips, two);
  auto chunks = kTwoChips;
  chunks[1].chip = 2;  // global channels 8 to 11
  const auto chip_two = encode(chunks, two);
  chunks = kTwoChips;
  chunks[0].records[2].local = 0xFFFF;
  const auto wild_channel = encode(chunks, two);

  struct Case {
    const char* what;
    Params params;
    std::vector<std::uint8_t> bytes;
    ParsingError error;
  };
  // Some rows have lengths that would otherwise pass. One window header with three samples makes
  // four-word records just like two headers with two samples, so the 100 bytes still fit and the
  // missing channel word must be what is refused. With 2^62 samples, 4 * (2 + 2^62) wraps to 8 in
  // 64 bits, which would look like a chunk of 17 words.
  const Case cases[] = {
      {"empty event", hestra(8, 8, 2), {}, ParsingError::UnexpectedLength},
      {"odd length", hestra(8, 8, 2), encode(kTwoChips, two, {0}), ParsingError::UnexpectedLength},
      {"chip 2 of channels 8", hestra(8, 8, 2), chip_two, ParsingError::InvalidChannel},
      {"chip-local channel 65535", hestra(8, 8, 2), wild_channel, ParsingError::InvalidChannel},
      {"no channels", hestra(0, 8, 2), good, ParsingError::InvalidChannel},
      {"two footer words leave a spare word after four records",
       hestra(8, 8, 2, "  n_footer_words: 2\n"),
       encode(kTwoChips, {.samples = 2, .footer_words = 2}), ParsingError::UnexpectedLength},
      {"no footer words leave room for three records only",
       hestra(8, 8, 2, "  n_footer_words: 0\n"),
       encode(kTwoChips, {.samples = 2, .footer_words = 0}), ParsingError::UnexpectedLength},
      {"window records without label and channel words", hestra(8, 8, 3, "  n_window_headers: 1\n"),
       good, ParsingError::UnexpectedLength},
      {"empty window records", hestra(8, 8, 0, "  n_window_headers: 0\n"), good,
       ParsingError::UnexpectedLength},
      {"chunk size overflows", hestra(8, 8, 1ull << 62), good, ParsingError::InvalidParameters},
      {"absurd channel count", hestra(1u << 20, 8, 2), good, ParsingError::InvalidParameters},
  };
  for (const auto& c : cases) {
    auto e = tarn::parse_event(c.params, c.bytes);
    ASSERT_FALSE(e) << c.what;
    EXPECT_EQ(e.error(), c.error) << c.what << ": " << tarn::message(e.error());
  }
}

// The time axis a channel's labels give on the ring of `windows`, from its definition (all
// arithmetic on 16 bits).
std::vector<std::uint16_t> times_of(const std::vector<std::uint16_t>& labels, std::uint64_t windows,
                                    std::uint64_t samples) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t label : labels) {
    // Distance is counted forwards round the ring, adding `windows` for a label below the first:
    // on a ring of 8, labels 6, 7, 0 are 0, 1 and 2 steps away. front() is not reached for an
    // empty list, which gives no times.
    const auto r = static_cast<std::uint16_t>(
        label >= labels.front() ? label - labels.front() : label + windows - labels.front());
    // The product may exceed 16 bits and then wraps: step 40000 with two samples gives 80000,
    // stored as 14464.
    for (std::uint64_t s = 0; s < samples; ++s)
      out.push_back(static_cast<std::uint16_t>(r * samples + s));
  }
  return out;
}

TEST(Hestra, RandomEventsRoundTripThroughAReusedRecord) {
  std::mt19937 rng(77);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint16_t>(rng() % n); };
  Event reused;
  for (int i = 0; i < 500; ++i) {
    // The unsigned literals matter: pick returns 16 bits, which added to a plain 1 would give an
    // int, and braces refuse to narrow an int to std::size_t. Footer words stay at the default
    // because `extra` below does not set them.
    const Layout layout{
        .samples = pick(6), .event_headers = 1u + pick(8), .window_headers = 2u + pick(3)};
    const std::uint64_t windows = pick(2) ? 65536 : 1 + pick(300);
    std::vector<Chunk> chunks(1 + pick(4));
    // Up to two channels more than the chips can fill, so the count need not be a multiple of
    // four.
    const std::uint64_t channels = 4 * chunks.size() + pick(3);
    Expected x{tarn::PerChannel<std::uint16_t>(channels), tarn::PerChannel<float>(channels),
               tarn::PerChannel<std::uint16_t>(channels)};
    for (auto& chunk : chunks) {
      // Chips are drawn with repetition, like the local channels below, so a channel may collect
      // records from several chunks or get none.
      chunk.chip = pick(static_cast<std::uint32_t>(chunks.size()));
      chunk.records.resize(4);
      for (auto& r : chunk.records) {
        r.local = pick(4);
        r.label = static_cast<std::uint16_t>(
            windows == 65536 ? rng() : pick(static_cast<std::uint32_t>(windows)));
        const std::size_t c = chunk.chip * 4u + r.local;
        x.labels[c].push_back(r.label);
        for (std::size_t s = 0; s < layout.samples; ++s) {
          r.values.push_back(static_cast<std::uint16_t>(rng()));
          x.data[c].push_back(r.values.back());
        }
      }
    }
    for (std::size_t c = 0; c < channels; ++c)
      x.time[c] = times_of(x.labels[c], windows, layout.samples);

    const auto extra = fmt::format("  n_event_headers: {}\n  n_window_headers: {}\n",
                                   layout.event_headers, layout.window_headers);
    auto parser = tarn::Parser::for_params(hestra(channels, windows, layout.samples, extra));
    ASSERT_TRUE(parser);
    std::vector<std::uint8_t> trailing(2 * pick(3), 0xEE);
    // `reused` still holds the previous event's lists, often of other sizes and channel counts, so
    // anything parse_into failed to clear would show up as extra values.
    auto ok = parser->parse_into(encode(chunks, layout, trailing), reused);
    ASSERT_TRUE(ok) << i << ": " << tarn::message(ok.error());
    expect_record(reused, x, std::to_string(i));
    // expect_record does not stop the test, so this avoids printing up to 500 bad events.
    if (HasFailure()) return;
  }
}

TEST(Hestra, ArbitraryBytesGiveConsistentRecordsOrErrors) {
  std::mt19937 rng(5);
  const std::string extras[] = {
      "  n_event_headers: 1\n", "  n_event_headers: 0\n  n_footer_words: 3\n",
      "  n_event_headers: 2\n  n_window_headers: 3\n", "  n_window_headers: 1\n", ""};
  int parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::uint64_t samples = rng() % 3, channels = rng() % 12;
    auto parser = tarn::Parser::for_params(
        hestra(channels, 1 + rng() % 300, samples, extras[rng() % std::size(extras)]));
    ASSERT_TRUE(parser);
    // Lengths near whole chunks, so that some events get past the length checks.
    const auto& k = parser->params();
    const std::uint64_t chunk =
        2 * (k.n_event_headers + 4 * (k.n_window_headers + samples) + k.n_footer_words + 1);
    std::vector<std::uint8_t> bytes(rng() % 4 == 0 ? rng() % 90
                                                   : (1 + rng() % 3) * chunk + rng() % 6);
    // About five bytes in six are zero and the others are 1 or 2. Uniform noise would nearly
    // always name a channel beyond the eleven at most that exist, and hardly any event would reach
    // the checks below.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 != 0 ? 0 : rng() % 3);
    auto e = parser->parse(bytes);
    if (!e) continue;
    ++parsed;
    ASSERT_EQ(e->data.size(), channels);
    ASSERT_EQ(e->window_labels.size(), channels);
    ASSERT_EQ(e->time.size(), channels);
    for (std::size_t c = 0; c < channels; ++c) {
      EXPECT_EQ(e->data[c].size(), e->window_labels[c].size() * samples);
      EXPECT_EQ(e->time[c].size(), e->window_labels[c].size() * samples);
    }
  }
  // Without this the test would pass even if each event were refused.
  EXPECT_GT(parsed, 100);
}

TEST(Hestra, CsvRowsOfOneEvent) {
  // Channel 0 reads windows 2 and 3, channel 1 windows 3 and 4: its rows start at window 3's.
  const Params params = hestra(4, 8, 1);
  auto e = tarn::parse_event(
      params,
      encode({{0, {{2, 0, {5}}, {3, 0, {6}}, {3, 1, {7}}, {4, 1, {65535}}}}}, {.samples = 1}));
  ASSERT_TRUE(e) << tarn::message(e.error());
  // Rows are matched by window number, so window 3 puts both channels on one line although its
  // time is 1 on channel 0 and 0 on channel 1. A window read by one channel leaves the other's
  // cells blank, and channels 2 and 3, which have no data, get no columns.
  const Event records[] = {*e};
  EXPECT_EQ(tarn::events_to_csv(records, params),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
            "0,0,2,5,0,,,\n"
            "0,0,3,6,1,3,7,0\n"
            "0,0,,,,4,65535,1\n");
}

}  // namespace
