// The corvix event format (corvix_dunmere and corvix_falken): chip blocks cut at chip stop
// words, each a chip header and whole windows, with events written by an encoder of the
// layout.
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

// `extra` holds further `params` lines as YAML text, each indented by two spaces and ended by a
// newline; keys left out fall back to the parser's defaults, which `Layout`'s defaults have to
// match.
Params corvix(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
              const std::string& extra = "", const std::string& model = "corvix_dunmere") {
  return parsetest::model_params(model, channels, windows, samples, extra);
}

struct Window {
  std::uint16_t local;  // chip-local channel
  // The encoder ORs the label in unmasked, so it must stay below 256: 256 would set bit 8 and
  // change the channel instead.
  std::uint16_t label;
  // Must hold exactly `samples` values of at most 12 bits; the encoder checks neither, and a wrong
  // count breaks the block into something other than whole windows.
  std::vector<std::uint16_t> values;
};
struct Chip {
  // Only 0 to 15 survive the shift into bits 12-15. The same number may appear in several blocks
  // of one event.
  std::uint16_t number;
  std::vector<Window> windows;
};

// How the encoder fills the words the parser must not interpret, and the layout keys.
struct Layout {
  std::size_t chip_headers = 3;
  std::size_t window_headers = 1;
  std::uint16_t stop_word = 0xFFFF;
  // Written once, after the final block, where a stop word would otherwise be expected.
  std::uint16_t last_word = 0x0000;
};

// An event in the default bit positions: chip number in bits 12-15 of the first chip header
// word, chip-local channel in bits 8-9 and label in bits 0-7 of a window header, values in
// bits 0-11 of a sample word. Bits outside the fields carry noise that the masks must drop.
std::vector<std::uint16_t> encode_words(const std::vector<Chip>& chips, const Layout& layout = {}) {
  // With fields in range no word here equals the default stop word 0xFFFF: sample words end at
  // 0x7FFF and the first chip header word at 0xFABC. A block is therefore cut only where a stop
  // word is written on purpose.
  std::vector<std::uint16_t> words;
  for (std::size_t i = 0; i < chips.size(); ++i) {
    // Stop words separate blocks rather than end them, so n blocks have n - 1 of them.
    if (i > 0) words.push_back(layout.stop_word);
    for (std::size_t h = 0; h < layout.chip_headers; ++h)
      words.push_back(h == 0 ? static_cast<std::uint16_t>((chips[i].number << 12) | 0x0ABC)
                             : static_cast<std::uint16_t>(0x1230 + h));
    for (const auto& w : chips[i].windows) {
      // Local channel 1 with label 7 gives 0x0400 | 0x0100 | 0x0007 = 0x0507, where bit 10 is
      // noise. With no window header words, channel and label are simply not written.
      if (layout.window_headers > 0)
        words.push_back(static_cast<std::uint16_t>(0x0400 | (w.local << 8) | w.label));
      for (std::size_t h = 1; h < layout.window_headers; ++h) words.push_back(0x2222);
      for (auto v : w.values) words.push_back(static_cast<std::uint16_t>(0x7000 | v));
    }
  }
  words.push_back(layout.last_word);
  return words;
}

std::vector<std::uint8_t> encode(const std::vector<Chip>& chips, const Layout& layout = {}) {
  return big_endian_bytes(encode_words(chips, layout));
}

// Outer index is the global channel, and channels without windows still need an empty entry,
// because the comparison covers the outer size too.
struct Expected {
  tarn::PerChannel<std::uint16_t> labels;
  tarn::PerChannel<float> data;
  tarn::PerChannel<std::uint16_t> time;
};

// Uses EXPECT checks only, so it reports all differing fields at once and returns to the caller
// even after a failure.
void expect_record(const Event& e, const Expected& x, const std::string& what) {
  EXPECT_EQ(e.kind, EventKind::Corvix) << what;
  EXPECT_EQ(e.window_labels, x.labels) << what;
  EXPECT_EQ(e.data, x.data) << what;
  EXPECT_EQ(e.time, x.time) << what;
  EXPECT_TRUE(e.timing.empty()) << what;
}

TEST(Corvix, ParsesChipBlocksIntoGlobalChannels) {
  struct Case {
    const char* what;
    Params params;
    std::vector<std::uint8_t> bytes;
    Expected expected;
  };
  // The global channel is chip number * (channels / num_chips) + local channel. With 4 channels on
  // two chips, chip 1 local 0 is channel 2. In the wrapping case channel 3 reads labels 7 then 0
  // on a ring of 8; the second lies (0 + 8 - 7) = 1 window on, so with 2 samples its times are 2
  // and 3. With 5 channels each chip has 5 / 2 = 2, so chip 2 local 0 is channel 4, still in
  // range. For the custom masks, 22 acts as 6 and (0x007F & 0x00C0) >> 6 = 1.
  const Case cases[] = {
      {"two chips of two channels each",
       corvix(4, 256, 4),
       encode({{0, {{1, 7, {1, 2, 3, 4}}}}, {1, {{0, 3, {5, 6, 7, 8}}}}}),
       {{{}, {7}, {3}, {}},
        {{}, {1, 2, 3, 4}, {5, 6, 7, 8}, {}},
        {{}, {0, 1, 2, 3}, {0, 1, 2, 3}, {}}}},
      {"windows of a channel gather across blocks and wrap on the ring; a header-only block adds "
       "nothing",
       corvix(4, 8, 2),
       encode({{1, {{1, 7, {1, 2}}, {0, 7, {3, 4}}}}, {0, {}}, {1, {{1, 0, {5, 4095}}}}}),
       {{{}, {}, {7}, {7, 0}}, {{}, {}, {3, 4}, {1, 2, 5, 4095}}, {{}, {}, {0, 1}, {0, 1, 2, 3}}}},
      {"the last word is not interpreted, even when it is the stop word",
       corvix(2, 8, 1),
       encode({{0, {{1, 2, {9}}}}}, {.last_word = 0xFFFF}),
       {{{}, {2}}, {{}, {9}}, {{}, {0}}}},
      {"chip blocks of other sizes, another stop word; extra window header words are skipped",
       corvix(8, 16, 2,
              "  num_chips: 4\n  n_chip_headers: 1\n  n_window_headers: 3\n  chip_stop_word: "
              "0x5555\n"),
       encode({{3, {{1, 4, {10, 11}}}}, {0, {{0, 5, {12, 13}}}}},
              {.chip_headers = 1, .window_headers = 3, .stop_word = 0x5555, .last_word = 0xFFFF}),
       {{{5}, {}, {}, {}, {}, {}, {}, {4}},
        {{12, 13}, {}, {}, {}, {}, {}, {}, {10, 11}},
        {{0, 1}, {}, {}, {}, {}, {}, {}, {0, 1}}}},
      {"a block of chip header words only names no channel, even one past the last",
       corvix(2, 8, 1),
       encode({{5, {}}, {0, {{1, 0, {1}}}}}),
       {{{}, {0}}, {{}, {1}}, {{}, {0}}}},
      {"channels not a multiple of num_chips: channels per chip round down",
       corvix(5, 8, 1),
       encode({{2, {{0, 1, {4}}}}}),
       {{{}, {}, {}, {}, {1}}, {{}, {}, {}, {}, {4}}, {{}, {}, {}, {}, {0}}}},
      {"no chip header words: the first window header also names the chip",
       corvix(4, 8, 1, "  n_chip_headers: 0\n"),
       big_endian_bytes({0x1103, 0x0009, 0xFFFF, 0x1102, 0x0008, 0x0007}),
       {{{}, {}, {}, {3, 2}}, {{}, {}, {}, {9, 8}}, {{}, {}, {}, {0, 7}}}},
      {"custom masks; shift counts modulo 16",
       corvix(4, 65536, 1,
              "  chanmask: 0x00C0\n  chan_shift: 22\n  windmask: 0x003F\n  databitmask: 0xFFF0\n"),
       big_endian_bytes({0x1000, 0, 0, 0x007F, 0xABCD, 0}),
       {{{}, {}, {}, {63}}, {{}, {}, {}, {0xABC0}}, {{}, {}, {}, {0}}}},
  };
  for (const auto& c : cases) {
    auto e = tarn::parse_event(c.params, c.bytes);
    ASSERT_TRUE(e) << c.what << ": " << tarn::message(e.error());
    expect_record(*e, c.expected, c.what);
  }

  // Both model strings name this one format.
  const auto& first = cases[0];
  auto falken = tarn::parse_event(corvix(4, 256, 4, "", "corvix_falken"), first.bytes);
  ASSERT_TRUE(falken);
  expect_record(*falken, first.expected, "corvix_falken");
}

TEST(Corvix, Errors) {
  // These bytes parse with matching parameters, so in the parameter cases below the error can come
  // only from the parameters.
  const auto good = encode({{0, {{1, 7, {1, 2, 3, 4}}}}, {1, {{0, 3, {5, 6, 7, 8}}}}});
  auto plus = [&](std::vector<std::uint8_t> extra) {
    auto b = good;
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
  };
  // A sample word that equals the stop word cuts its block in two.
  auto stop_inside = encode_words({{0, {{1, 7, {1, 2, 3, 4}}}}});
  // Words 0-2 are the chip header, 3 the window header and 4-7 the samples, so this is the second
  // sample. The cut leaves two words after the first chip header, not a window of five, and a
  // second block shorter than a chip header.
  stop_inside[5] = 0xFFFF;
  // Three header words and seven more: not whole windows of five.
  auto ragged = encode_words({{0, {{1, 7, {1, 2, 3, 4}}}}});
  // Inserting before the end keeps the uninterpreted last word last, so the added words fall
  // inside the block.
  ragged.insert(ragged.end() - 1, {1, 2});
  // The layout ends with a block and one word, not with a stop word and that word.
  auto trailing_stop = encode_words({{0, {{1, 7, {1, 2, 3, 4}}}}});
  // The added stop word closes the real block and leaves an empty one behind it, too short for
  // three chip header words.
  trailing_stop.insert(trailing_stop.end() - 1, 0xFFFF);

  struct Case {
    const char* what;
    Params params;
    std::vector<std::uint8_t> bytes;
    ParsingError error;
  };
  // Both out-of-range chip cases reach channel 4 of 4: 2 * 2 + 0 and 1 * 2 + 2. A window without
  // header words or samples would have size 0, which no block length can be divided by;
  // 18446744073709551615 samples plus one header word wrap to 0 in 64 bits. Without chip headers
  // an empty block would count as zero whole windows, yet it is still an error.
  const Case cases[] = {
      {"empty event", corvix(4, 8, 4), {}, ParsingError::MissingData},
      {"odd length", corvix(4, 8, 4), plus({0}), ParsingError::UnexpectedLength},
      {"block not a header and whole windows", corvix(4, 8, 4), big_endian_bytes(ragged),
       ParsingError::UnexpectedLength},
      {"stop word before the last word", corvix(4, 8, 4), big_endian_bytes(trailing_stop),
       ParsingError::UnexpectedLength},
      {"stop word inside a block", corvix(4, 8, 4), big_endian_bytes(stop_inside),
       ParsingError::UnexpectedLength},
      {"one word only", corvix(4, 8, 4), {0, 0}, ParsingError::UnexpectedLength},
      {"chip 2 of two chips", corvix(4, 8, 4), encode({{2, {{0, 1, {1, 2, 3, 4}}}}}),
       ParsingError::InvalidChannel},
      {"chip-local channel past the last chip", corvix(4, 8, 4),
       encode({{1, {{2, 1, {1, 2, 3, 4}}}}}), ParsingError::InvalidChannel},
      {"no channels", corvix(0, 8, 4), good, ParsingError::InvalidChannel},
      {"empty block without chip headers: stop word first",
       corvix(4, 8, 1, "  n_chip_headers: 0\n"), big_endian_bytes({0xFFFF, 0x0001, 0x0002, 0}),
       ParsingError::UnexpectedLength},
      {"empty block without chip headers: adjacent stop words",
       corvix(4, 8, 1, "  n_chip_headers: 0\n"),
       big_endian_bytes({0x0001, 0x0002, 0xFFFF, 0xFFFF, 0x0001, 0x0002, 0}),
       ParsingError::UnexpectedLength},
      {"num_chips 0", corvix(4, 8, 4, "  num_chips: 0\n"), good, ParsingError::InvalidParameters},
      {"empty windows", corvix(4, 8, 0, "  n_window_headers: 0\n"), good,
       ParsingError::InvalidParameters},
      {"window size overflows", corvix(4, 8, 18446744073709551615u), good,
       ParsingError::InvalidParameters},
      {"absurd channel count", corvix(1u << 20, 8, 4), good, ParsingError::InvalidParameters},
  };
  for (const auto& c : cases) {
    auto e = tarn::parse_event(c.params, c.bytes);
    ASSERT_FALSE(e) << c.what;
    EXPECT_EQ(e.error(), c.error) << c.what << ": " << tarn::message(e.error());
  }

  // No length check ahead of the parse for this model.
  auto parser = tarn::Parser::for_params(corvix(4, 8, 4));
  ASSERT_TRUE(parser);
  // The same odd-length bytes fail in `parse_event` above, so a true result here does not mean
  // that the event parses.
  EXPECT_TRUE(parser->fast_validate(plus({0})));
}

// The time axis a channel's labels give on the ring of `windows`, computed from its definition.
std::vector<std::uint16_t> times_of(const std::vector<std::uint16_t>& labels, std::uint64_t windows,
                                    std::uint64_t samples) {
  // An empty label list never enters the loop, so `front()` is not called on it. Labels 7, 0 on a
  // ring of 8 with 2 samples give distances 0 and 1, hence times 0, 1, 2, 3.
  std::vector<std::uint16_t> out;
  for (auto label : labels) {
    const std::uint64_t r =
        label >= labels.front() ? label - labels.front() : label + windows - labels.front();
    for (std::uint64_t s = 0; s < samples; ++s)
      out.push_back(static_cast<std::uint16_t>(r * samples + s));
  }
  return out;
}

TEST(Corvix, RandomEventsRoundTripThroughAReusedRecord) {
  std::mt19937 rng(2024);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint16_t>(rng() % n); };
  // Shared by all iterations, whose channel counts and window counts differ, so anything left over
  // from an earlier event shows up as a mismatch.
  Event reused;
  for (int i = 0; i < 500; ++i) {
    const std::uint64_t num_chips = 1 + pick(4), per_chip = 1 + pick(4);
    // The remainder added is below `num_chips`, so dividing rounds back down to `per_chip`: 3
    // chips of 2 plus 2 gives 8 channels, and 8 / 3 = 2. The surplus channels 6 and 7 must stay
    // empty.
    const std::uint64_t channels =
                            num_chips * per_chip + pick(static_cast<std::uint32_t>(num_chips)),
                        windows = 1 + pick(300), samples = pick(6);
    // At least one header word of each kind is needed, since the encoder stores the chip number,
    // channel and label only in the first.
    Layout layout{.chip_headers = 1u + pick(4),
                  .window_headers = 1u + pick(3),
                  .stop_word = 0xFFFF,
                  .last_word = pick(2) ? std::uint16_t{0xFFFF} : std::uint16_t{0}};
    std::vector<Chip> chips(1 + pick(4));
    Expected x{tarn::PerChannel<std::uint16_t>(channels), tarn::PerChannel<float>(channels),
               tarn::PerChannel<std::uint16_t>(channels)};
    for (auto& chip : chips) {
      chip.number = pick(static_cast<std::uint32_t>(num_chips));
      // Zero windows is a wanted outcome: it yields a block of chip header words only.
      chip.windows.resize(pick(5));
      for (auto& w : chip.windows) {
        w.local = pick(static_cast<std::uint32_t>(per_chip));
        // Labels stay on the ring and within the 8 header bits, even when `windows` goes up to
        // 300.
        w.label = pick(static_cast<std::uint32_t>(std::min<std::uint64_t>(windows, 256)));
        const std::size_t c = chip.number * per_chip + w.local;
        x.labels[c].push_back(w.label);
        for (std::uint64_t s = 0; s < samples; ++s) {
          w.values.push_back(pick(4096));
          x.data[c].push_back(w.values.back());
        }
      }
    }
    // Has to wait until all blocks are generated, because times count from the channel's first
    // label in the whole event. The largest is 299 * 5 + 4 = 1499, so 16 bits do not wrap.
    for (std::size_t c = 0; c < channels; ++c) x.time[c] = times_of(x.labels[c], windows, samples);

    // The stop word is not among these keys, so the layout must keep the default 0xFFFF.
    const auto extra =
        fmt::format("  num_chips: {}\n  n_chip_headers: {}\n  n_window_headers: {}\n", num_chips,
                    layout.chip_headers, layout.window_headers);
    auto parser = tarn::Parser::for_params(corvix(channels, windows, samples, extra));
    ASSERT_TRUE(parser);
    auto ok = parser->parse_into(encode(chips, layout), reused);
    ASSERT_TRUE(ok) << i << ": " << tarn::message(ok.error());
    expect_record(reused, x, std::to_string(i));
    // Stops at the first bad event instead of repeating similar failures for the rest of the 500.
    if (HasFailure()) return;
  }
}

TEST(Corvix, ArbitraryBytesGiveConsistentRecordsOrErrors) {
  std::mt19937 rng(99);
  // Each entry pushes one rule to its edge: no chip headers, a stop word likely to turn up in the
  // data, windows that may have size 0, or more chips than channels.
  const std::string extras[] = {"",
                                "  n_chip_headers: 0\n",
                                "  n_chip_headers: 1\n  chip_stop_word: 0\n",
                                "  n_window_headers: 0\n  chanmask: 0\n",
                                "  num_chips: 5\n  chanmask: 0\n",
                                "  n_window_headers: 2\n  chip_stop_word: 0x00FF\n"};
  int parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::uint64_t samples = rng() % 3, channels = rng() % 6;
    auto parser = tarn::Parser::for_params(
        corvix(channels, 1 + rng() % 300, samples, extras[rng() % std::size(extras)]));
    ASSERT_TRUE(parser);
    std::vector<std::uint8_t> bytes(rng() % 24);
    // Extra zero bytes make small fields and the zero stop word more frequent than uniform noise
    // would.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
    auto e = parser->parse(bytes);
    if (!e) continue;
    ++parsed;
    // The outer size follows the parameters, not the data, so channels that got no window are
    // counted as well.
    ASSERT_EQ(e->data.size(), channels);
    ASSERT_EQ(e->window_labels.size(), channels);
    ASSERT_EQ(e->time.size(), channels);
    for (std::size_t c = 0; c < channels; ++c) {
      EXPECT_EQ(e->data[c].size(), e->window_labels[c].size() * samples);
      EXPECT_EQ(e->time[c].size(), e->window_labels[c].size() * samples);
    }
  }
  // Guards against a vacuous pass: if nearly all inputs were rejected, the size checks above would
  // hardly run.
  EXPECT_GT(parsed, 100);
}

TEST(Corvix, CsvRowsOfOneEvent) {
  // Channel 1 reads windows 6 and 7, channel 2 only window 7: its rows start at window 7's.
  const Params params = corvix(4, 8, 2);
  auto e = tarn::parse_event(
      params, encode({{0, {{1, 6, {1, 2}}, {1, 7, {3, 4}}}}, {1, {{0, 7, {50, 4095}}}}}));
  ASSERT_TRUE(e) << tarn::message(e.error());
  const Event records[] = {*e};
  // Channels 0 and 3 have no windows and get no columns. Channel 2 has empty cells beside window
  // 6, and its times start at 0 in the rows where channel 1 is already at 2, since each channel
  // counts from its own first label.
  EXPECT_EQ(tarn::events_to_csv(records, params),
            "acq_num,evt_num,windnum_ch1,data_ch1,time_ch1,windnum_ch2,data_ch2,time_ch2\n"
            "0,0,6,1,0,,,\n"
            "0,0,6,2,1,,,\n"
            "0,0,7,3,2,7,50,0\n"
            "0,0,7,4,3,7,4095,1\n");
}

}  // namespace
