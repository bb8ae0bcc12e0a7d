// The jastel96 event format, with events built byte by byte by an encoder of the layout.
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

// Builds jastel96 events as raw bytes, parses them with tarn, and compares every channel slot with
// what the bytes should give. encode turns chips and their records into bytes under a Layout,
// which has to agree with the parameters handed to the parser. expect_record then checks the
// parsed Event against a map of filled slots, treating slots absent from the map as empty. Fixed
// tables cover the decoding rules and the error codes, two seeded random tests cover many shapes,
// and a last test follows one event into CSV. The record has 96 slots whatever the channel count
// in the parameters.
constexpr std::size_t kSlots = 96;

// The callers write `extra` as YAML lines, each indented by two spaces and ended with a newline,
// so that several keys can be joined in one string.
Params jastel96(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                const std::string& extra = "") {
  return parsetest::model_params("jastel96", channels, windows, samples, extra);
}

// One channel record: its header word and the sample values it carries (stored inverted).
struct Record {
  std::uint16_t header;
  // Must hold windows x samples values in readout order, window by window. encode doesn't check
  // this, and a wrong count shifts everything behind it.
  std::vector<std::uint16_t> values;
};

// The default header word: chip-local channel in the high byte, start window in the low byte.
std::uint16_t header(std::uint16_t channel, std::uint16_t start) {
  // Neither argument is masked, so a start above 255 would spill into the channel byte. header(1,
  // 1) is 0x0101.
  return static_cast<std::uint16_t>(channel << 8 | start);
}

struct Chip {
  // The low six bits number the chip: 0x45 gives 5 and 0x80 gives 0. encode leaves the byte out
  // when the layout has no chip header bytes.
  std::uint8_t chip_byte;
  std::vector<Record> records;
};

// Lengths of the parts around the records; filler bytes make misplaced reads visible. With
// no chip header bytes the block has no chip byte of its own.
struct Layout {
  // The chip and event lengths count bytes, while the window lengths count 16-bit words. The
  // defaults must match the model's own defaults, because many tests encode with them and pass no
  // layout keys.
  std::size_t chip_head_bytes = 1;
  std::size_t chip_foot_bytes = 3;
  // Includes the record's own header word, which encode writes even if this is 0.
  std::size_t window_headers = 1;
  std::size_t window_footers = 1;
  std::size_t event_foot_bytes = 2;
};

// `noise` is xor-ed into every stored sample word; bits outside the data mask must not matter.
std::vector<std::uint8_t> encode(const std::vector<Chip>& chips, const Layout& layout = {},
                                 std::uint16_t noise = 0) {
  std::vector<std::uint8_t> out;
  for (const auto& chip : chips) {
    if (layout.chip_head_bytes > 0) out.push_back(chip.chip_byte);
    for (std::size_t i = 1; i < layout.chip_head_bytes; ++i) out.push_back(0xEE);
    for (const auto& r : chip.records) {
      parsetest::put_little_endian(out, r.header);
      for (std::size_t i = 1; i < layout.window_headers; ++i)
        parsetest::put_little_endian(out, 0x5A5A);
      // The parser inverts the stored word again, so it sees v ^ noise before masking. The
      // complement is taken first and on a promoted int, hence the cast back to 16 bits.
      for (auto v : r.values)
        parsetest::put_little_endian(out, static_cast<std::uint16_t>(~v ^ noise));
      for (std::size_t i = 0; i < layout.window_footers; ++i)
        parsetest::put_little_endian(out, 0xA5A5);
    }
    out.insert(out.end(), layout.chip_foot_bytes, 0xCC);
  }
  // Written once after all chips, so an event without chips is just this footer.
  out.insert(out.end(), layout.event_foot_bytes, 0xDD);
  return out;
}

std::vector<std::uint16_t> iota(std::uint16_t from, std::size_t count) {
  std::vector<std::uint16_t> v(count);
  for (auto& x : v) x = from++;
  return v;
}

// What one slot should hold: a label per window and, for slots below the channel count, a time per
// sample. A default-constructed Channel stands for a slot that no record touched.
struct Channel {
  std::vector<float> data;
  std::vector<std::uint16_t> labels;
  std::vector<std::uint16_t> time;
};

// A channel read once round the ring: its times run from 0 over all its values.
Channel whole_ring(const std::vector<std::uint16_t>& values, std::vector<std::uint16_t> labels) {
  // Fits only a slot filled by a single record, with labels in ring order from its start window.
  // Each label is then one window further from the first, so the times count up without a gap,
  // even for labels {1, 0}.
  return {{values.begin(), values.end()}, std::move(labels), iota(0, values.size())};
}

// A failed ASSERT leaves only this helper, and the calling test goes on. The size checks come
// first because the loop indexes all three lists up to kSlots.
void expect_record(const Event& e, const std::map<std::size_t, Channel>& filled,
                   const std::string& what) {
  EXPECT_EQ(e.kind, EventKind::Jastel96) << what;
  ASSERT_EQ(e.data.size(), kSlots) << what;
  ASSERT_EQ(e.window_labels.size(), kSlots) << what;
  ASSERT_EQ(e.time.size(), kSlots) << what;
  EXPECT_TRUE(e.timing.empty()) << what;
  for (std::size_t c = 0; c < kSlots; ++c) {
    auto it = filled.find(c);
    // Slots missing from the map are compared too, so a value written to the wrong channel fails
    // at both places.
    Channel want = it == filled.end() ? Channel{} : it->second;
    EXPECT_EQ(e.data[c], want.data) << what << ", channel " << c;
    EXPECT_EQ(e.window_labels[c], want.labels) << what << ", channel " << c;
    EXPECT_EQ(e.time[c], want.time) << what << ", channel " << c;
  }
}

// Twelve channels on six chips: two records per chip, windows 2, samples 2.
Params two_per_chip(const std::string& extra = "") { return jastel96(12, 2, 2, extra); }

TEST(Jastel96, ParsesChipBlocksIntoChannels) {
  struct Case {
    const char* what;
    Params params;
    std::vector<std::uint8_t> bytes;
    std::map<std::size_t, Channel> filled;
  };
  // A slot is chip x (channels / chips) + local channel. In the second case chip 1 with two
  // channels per chip puts local channel 3 in slot 5. Its slot 2 starts at label 1, so the later
  // label 3 is two windows on and gets time 2, while label 1 gets 0 again. In the mask case the
  // stored word 0x1234 inverts to 0xEDCB, and its low ten bits are 459. With start 65534 and two
  // windows the values stay, but the record gets no labels and hence no times.
  const Case cases[] = {
      {"chip byte 0x45 names chip 5, 0x80 chip 0; records in any order",
       two_per_chip(),
       encode({{0x45, {{header(1, 1), iota(1, 4)}, {header(0, 0), iota(10, 4)}}},
               {0x80, {{header(0, 1), iota(20, 4)}, {header(1, 0), iota(30, 4)}}}}),
       {{0, whole_ring(iota(20, 4), {1, 0})},
        {1, whole_ring(iota(30, 4), {0, 1})},
        {10, whole_ring(iota(10, 4), {0, 1})},
        {11, whole_ring(iota(1, 4), {1, 0})}}},
      {"a chip named twice appends, timed from the channel's first label; a local channel past "
       "the chip's share lands in the next chip's range",
       jastel96(12, 4, 1),
       encode({{1, {{header(0, 1), {1, 2, 3, 4}}, {header(3, 0), {5, 6, 7, 8}}}},
               {1, {{header(0, 3), {9, 10, 11, 12}}, {header(3, 0), {0, 0, 0, 0}}}}}),
       {{2, {{1, 2, 3, 4, 9, 10, 11, 12}, {1, 2, 3, 0, 3, 0, 1, 2}, {0, 1, 2, 3, 2, 3, 0, 1}}},
        {5, {{5, 6, 7, 8, 0, 0, 0, 0}, {0, 1, 2, 3, 0, 1, 2, 3}, {0, 1, 2, 3, 0, 1, 2, 3}}}}},
      {"sample bits are inverted, then masked",
       jastel96(6, 1, 4),
       {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFC, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0xCC, 0xCC,
        0xCC, 0xDD, 0xDD},
       {{0, {{0, 1023, 1023, 459}, {0}, {0, 1, 2, 3}}}}},
      {"labels that would pass 65535 are left out",
       jastel96(6, 2, 1, "  chanmask: 0\n  windmask: 0xFFFF\n"),
       encode({{3, {{0xFFFE, {3, 4}}}}}),
       {{3, {{3, 4}, {}, {}}}}},
      {"other masks and header, footer and record lengths",
       two_per_chip(
           "  chanmask: 0x00F0\n  chan_shift: 20\n  windmask: 0x000F\n  data_mask: 0xFFFF\n"
           "  n_chip_headers: 3\n  n_chip_footers: 0\n  n_window_headers: 2\n  n_window_footers: "
           "0\n"
           "  n_event_footers: 5\n"),
       encode({{0x02, {{0x0013, {0xFFFF, 0, 7, 8}}, {0x0006, {1, 2, 3, 4}}}}}, {3, 0, 2, 0, 5}),
       {{4, whole_ring({1, 2, 3, 4}, {0, 1})}, {5, whole_ring({65535, 0, 7, 8}, {1, 0})}}},
      {"no chip header: the chip byte is the first record's low byte",
       two_per_chip(
           "  n_chip_headers: 0\n  n_chip_footers: 2\n  chanmask: 0x3000\n  chan_shift: 12\n"
           "  windmask: 0x0001\n"),
       encode({{0, {{0x0005, {1, 2, 3, 4}}, {0x1004, {5, 6, 7, 8}}}}}, {0, 2, 1, 1, 2}),
       // chip 5: channels 10 and 11
       {{10, whole_ring({1, 2, 3, 4}, {1, 0})}, {11, whole_ring({5, 6, 7, 8}, {0, 1})}}},
      {"only the event footer", two_per_chip(), {0xDD, 0xDD}, {}},
      {"the time axis stops at `channels`: slots past it that a chip names keep values and labels",
       jastel96(4, 2, 2, "  num_chips: 2\n"),
       encode({{0x05, {{header(1, 1), iota(1, 4)}, {header(0, 0), iota(10, 4)}}},
               {0x01, {{header(1, 1), iota(5, 4)}, {header(0, 0), iota(20, 4)}}}}),
       {{2, whole_ring(iota(20, 4), {0, 1})},
        {3, whole_ring(iota(5, 4), {1, 0})},
        {10, {{10, 11, 12, 13}, {0, 1}, {}}},
        {11, {{1, 2, 3, 4}, {1, 0}, {}}}}},
  };
  for (const auto& c : cases) {
    auto e = tarn::parse_event(c.params, c.bytes);
    // Ends the whole test on failure, since the next line dereferences the result.
    ASSERT_TRUE(e) << c.what << ": " << tarn::message(e.error());
    expect_record(*e, c.filled, c.what);
  }
}

// The defaults with windows 2 and samples 4: six chips of 16 records, 6 x 324 + 2 bytes.
std::vector<Chip> full_board() {
  std::vector<Chip> chips;
  for (std::uint8_t chip = 0; chip < 6; ++chip) {
    Chip block{chip, {}};
    // Odd channels start at window 1, so neighbours differ in labels as well as values. The
    // largest value is 500 + 15 + 7 = 522, which fits the ten data bits.
    for (std::uint16_t c = 0; c < 16; ++c)
      block.records.push_back(
          {header(c, c % 2), iota(static_cast<std::uint16_t>(100 * chip + c), 8)});
    chips.push_back(block);
  }
  return chips;
}

TEST(Jastel96, FullBoardWithDefaults) {
  const auto bytes = encode(full_board());
  // Checks the encoder before the parser: a record is 1 + 2 x 4 + 1 = 10 words or 20 bytes, and a
  // chip block is 1 + 16 x 20 + 3 = 324 bytes.
  ASSERT_EQ(bytes.size(), 1946u);
  auto e = tarn::parse_event(jastel96(96, 2, 4), bytes);
  ASSERT_TRUE(e) << tarn::message(e.error());
  std::map<std::size_t, Channel> filled;
  // Undoes the slot formula: slot 17 is chip 1, local channel 1, with values 101 to 108 and labels
  // 1, 0. The parity of c equals that of the local channel because 16 is even.
  for (std::uint16_t c = 0; c < 96; ++c)
    filled[c] =
        whole_ring(iota(static_cast<std::uint16_t>(100 * (c / 16) + c % 16), 8),
                   c % 2 ? std::vector<std::uint16_t>{1, 0} : std::vector<std::uint16_t>{0, 1});
  expect_record(*e, filled, "full board");
}

TEST(Jastel96, LengthParameterAndChannelErrors) {
  const auto good = encode(full_board());
  // Cuts the good event short or pads it with the event footer's filler byte, so only the length
  // is at fault.
  auto resized = [&](std::size_t n) {
    auto b = good;
    b.resize(n, 0xDD);
    return b;
  };
  auto chip_6 = full_board();
  // With 16 channels per chip, chip 6 begins at slot 96, the first one past the record.
  chip_6[2].chip_byte = 0x06;
  constexpr std::uint64_t kMax = 18446744073709551615u;

  struct Case {
    const char* what;
    Params params;
    std::vector<std::uint8_t> bytes;
    ParsingError error;
  };
  // The order of checks matters here: an empty event is reported before bad parameters, and a bad
  // channel before missing time slots. 2^32 x 2^32 would wrap to 0 in 64 bits. 2^40 x 2^20 still
  // fits, but 16 records of two-byte words pass 2^64. Five channels on six chips give no records
  // per chip, so without header and footer bytes a block has length 0. The case of windows without
  // samples has a fitting length of 2 x 8 + 2 bytes, so the parameters alone cause the error.
  const Case cases[] = {
      {"empty event", jastel96(96, 2, 4), {}, ParsingError::MissingData},
      {"empty event, whatever the parameters",
       jastel96(96, 2, 4, "  num_chips: 0\n"),
       {},
       ParsingError::MissingData},
      {"odd length", jastel96(96, 2, 4), resized(1947), ParsingError::UnexpectedLength},
      {"one word short", jastel96(96, 2, 4), resized(1944), ParsingError::UnexpectedLength},
      {"one word long", jastel96(96, 2, 4), resized(1948), ParsingError::UnexpectedLength},
      {"shorter than the event footer",
       jastel96(96, 2, 4, "  n_event_footers: 4\n"),
       {0, 0},
       ParsingError::UnexpectedLength},
      {"chip 6 names channels from 96 on", jastel96(96, 2, 4), encode(chip_6),
       ParsingError::InvalidChannel},
      {"128 channels: the time axis has no slots past 96", jastel96(128, 2, 4, "  num_chips: 8\n"),
       good, ParsingError::MissingData},
      {"a bad channel is reported before the missing slots",
       jastel96(128, 2, 4, "  num_chips: 8\n"), encode(chip_6), ParsingError::InvalidChannel},
      {"no chips", jastel96(96, 2, 4, "  num_chips: 0\n"), good, ParsingError::InvalidParameters},
      {"records without words",
       jastel96(96, 0, 4, "  n_window_headers: 0\n  n_window_footers: 0\n"), good,
       ParsingError::InvalidParameters},
      {"windows of no samples", jastel96(6, 65535, 0, "  windmask: 0\n"),
       encode({{0, {{0, {}}}}, {1, {{0, {}}}}}), ParsingError::InvalidParameters},
      {"chip blocks without bytes", jastel96(5, 2, 4, "  n_chip_headers: 0\n  n_chip_footers: 0\n"),
       good, ParsingError::InvalidParameters},
      {"windows x samples overflows", jastel96(96, 1ull << 32, 1ull << 32), good,
       ParsingError::InvalidParameters},
      {"block length overflows", jastel96(96, 1ull << 40, 1ull << 20), good,
       ParsingError::InvalidParameters},
      {"chip header length overflows",
       jastel96(96, 2, 4, fmt::format("  n_chip_headers: {}\n", kMax)), good,
       ParsingError::InvalidParameters},
  };
  for (const auto& c : cases) {
    auto e = tarn::parse_event(c.params, c.bytes);
    ASSERT_FALSE(e) << c.what;
    EXPECT_EQ(e.error(), c.error) << c.what << ": " << tarn::message(e.error());
  }
}

// Random shapes and layouts through the encoder, parsed into one reused record; the expected
// record is worked out here from the encoded chips.
TEST(Jastel96, RandomRoundTrip) {
  // The fixed seed makes each run draw the same cases, so the case number in a failure message is
  // enough to find it again.
  std::mt19937 rng(96);
  // Kept across iterations so that anything left from an earlier event shows up as an unexpected
  // value in some slot.
  Event reused;
  for (int i = 0; i < 400; ++i) {
    const std::uint64_t num_chips = 1 + rng() % 6, per_chip = rng() % 5;
    // The remainder is smaller than num_chips, so the parser's channels / num_chips still gives
    // per_chip: 3 chips of 2 plus 2 spare make 8, and 8 / 3 is 2.
    const std::uint64_t channels = num_chips * per_chip + rng() % num_chips;
    const std::uint64_t windows = rng() % 5, samples = 1 + rng() % 3;
    // At least one chip header byte and one window header word, because the encoder's chip byte
    // and header word need them. Chip header and footer lengths can still make the total odd,
    // which is handled below.
    const Layout layout{1 + rng() % 3, rng() % 4, 1 + rng() % 3, rng() % 3, 2 * (rng() % 3)};
    const auto params = jastel96(
        channels, windows, samples,
        fmt::format(
            "  num_chips: {}\n  n_chip_headers: {}\n  n_chip_footers: {}\n  n_window_headers: {}\n"
            "  n_window_footers: {}\n  n_event_footers: {}\n",
            num_chips, layout.chip_head_bytes, layout.chip_foot_bytes, layout.window_headers,
            layout.window_footers, layout.event_foot_bytes));
    std::vector<Chip> chips;
    std::map<std::size_t, Channel> filled;
    // No blocks when a chip has no channels, which also keeps the division by per_chip below away
    // from zero.
    const std::uint64_t blocks = per_chip ? rng() % 4 : 0;
    for (std::uint64_t k = 0; k < blocks; ++k) {
      // Keeps the chip within six bits and its last channel within slot 95: with 4 per chip the
      // highest is 23, and 23 x 4 + 3 = 95. The chip may exceed num_chips, which produces slots
      // past `channels`.
      const auto chip =
          static_cast<std::uint8_t>(rng() % std::min<std::uint64_t>(64, 96 / per_chip));
      // The two top bits are random and must not affect the chip number.
      Chip block{static_cast<std::uint8_t>(chip | (rng() % 4) << 6), {}};
      for (std::uint64_t r = 0; r < per_chip; ++r) {
        // Local channels may repeat within a block, so one slot can collect several records.
        const auto local = static_cast<std::uint16_t>(rng() % per_chip);
        const auto start = static_cast<std::uint16_t>(rng() % 256);
        Record rec{header(local, start), {}};
        for (std::uint64_t v = 0; v < windows * samples; ++v)
          rec.values.push_back(static_cast<std::uint16_t>(rng() % 1024));
        block.records.push_back(rec);
        const std::uint64_t global = chip * per_chip + local;
        Channel& want = filled[global];
        want.data.insert(want.data.end(), rec.values.begin(), rec.values.end());
        for (std::uint64_t w = 0; w < windows; ++w) {
          const auto label = static_cast<std::uint16_t>((start + w) % windows);
          // Read before the push, so a slot's very first label measures its distance from itself.
          // Later records keep measuring from that first label and don't start anew.
          const std::uint16_t first = want.labels.empty() ? label : want.labels.front();
          want.labels.push_back(label);
          // Adding windows first keeps the unsigned difference from going below zero: label 0
          // after first label 3 in a ring of 4 gives 1.
          const std::uint64_t distance = (label + windows - first) % windows;
          if (global >= channels) continue;  // no time axis past `channels`
          for (std::uint64_t s = 0; s < samples; ++s)
            want.time.push_back(static_cast<std::uint16_t>(distance * samples + s));
        }
      }
      chips.push_back(block);
    }
    // Touches only the six bits above the default ten-bit data mask, so the expected values stay
    // as drawn.
    const auto noise = static_cast<std::uint16_t>(rng() & 0xFC00);
    auto parser = tarn::Parser::for_params(params);
    ASSERT_TRUE(parser);
    auto bytes = encode(chips, layout, noise);
    // An event is empty when there are neither blocks nor footer bytes. Refused events skip the
    // reused record, so it still holds the previous parse.
    if (bytes.empty() || bytes.size() % 2) {  // refused as a whole
      EXPECT_FALSE(parser->parse(bytes));
      continue;
    }
    auto ok = parser->parse_into(bytes, reused);
    ASSERT_TRUE(ok) << i << ": " << tarn::message(ok.error());
    expect_record(reused, filled, fmt::format("case {}", i));
  }
}

// Whatever the bytes and parameters: an error, or 96 slots each holding whole records of
// values with a full ring of labels (or none) and, below `channels`, samples times per label.
TEST(Jastel96, ArbitraryBytesGiveConsistentRecordsOrErrors) {
  std::mt19937 rng(5);
  // Where a channel mask is set it keeps at most two bits, so random header words name low local
  // channels and more events get past the channel check.
  const std::string extras[] = {
      "",
      "  chanmask: 0x0300\n",
      "  chanmask: 0x0003\n  chan_shift: 0\n  windmask: 0xFFFF\n",
      "  n_window_headers: 0\n  chanmask: 0x0100\n",
      "  n_chip_headers: 0\n  chanmask: 0\n",
      "  n_window_footers: 0\n  n_chip_footers: 7\n  n_event_footers: 1\n"};
  // Counts successes, because errors are accepted without a look. The final check on it keeps the
  // test from passing with hardly any record examined.
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t num_chips = 1 + rng() % 6, channels = rng() % 20, windows = rng() % 5,
                        samples = rng() % 4;
    auto parser = tarn::Parser::for_params(
        jastel96(channels, windows, samples,
                 fmt::format("  num_chips: {}\n{}", num_chips, extras[rng() % std::size(extras)])));
    ASSERT_TRUE(parser);
    // Read back from the parser so that the lengths below include both the model defaults and the
    // extra keys.
    const auto& p = parser->params();
    const std::uint64_t u = p.n_window_headers + windows * samples + p.n_window_footers;
    const std::uint64_t block =
        p.n_chip_headers + p.n_chip_footers + 2 * (channels / num_chips) * u;
    // Zero to three whole blocks plus the footer, so the length fits. With 12 channels on 6 chips,
    // 2 windows and 2 samples a record is 6 words and a block 1 + 3 + 2 x 2 x 6 = 28 bytes. About
    // one case in eight then takes a random length instead.
    std::size_t n = (rng() % 4) * block + p.n_event_footers;
    if (rng() % 8 == 0) n = rng() % 60;
    std::vector<std::uint8_t> bytes(n);
    // About half the bytes are limited to 0 to 3, which favours small chip and channel numbers.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() & (rng() % 2 ? 0xFF : 0x03));
    auto e = parser->parse(bytes);
    if (!e) continue;
    ++parsed;
    ASSERT_EQ(e->data.size(), kSlots);
    const std::uint64_t values = windows * samples;
    for (std::size_t c = 0; c < kSlots; ++c) {
      const auto& mine = e->window_labels[c];
      if (values) {
        EXPECT_EQ(e->data[c].size() % values, 0u);
        // At most, not exactly, because a record whose labels would pass 65535 keeps its values
        // without labels.
        EXPECT_LE(mine.size(), e->data[c].size() / values * windows);
      } else {
        EXPECT_TRUE(e->data[c].empty());
      }
      if (windows) {
        EXPECT_EQ(mine.size() % windows, 0u);
      }
      // Times follow the labels, not the values, so a record without labels adds none.
      EXPECT_EQ(e->time[c].size(), c < channels ? mine.size() * samples : 0u) << "channel " << c;
      for (auto label : mine) EXPECT_LT(label, windows);
    }
  }
  EXPECT_GT(parsed, 1000);
}

TEST(Jastel96, CsvRowsOfOneEvent) {
  const auto params = two_per_chip();
  auto e = tarn::parse_event(
      params, encode({{0x01, {{header(1, 1), {1023, 0, 512, 1}}, {header(0, 1), {5, 6, 7, 8}}}}}));
  ASSERT_TRUE(e) << tarn::message(e.error());
  const Event records[] = {*e};
  // Chip 1 with two channels per chip fills slots 2 and 3, and only these get columns, in slot
  // order although local channel 1 was sent first. Each label is repeated for its two samples:
  // both channels start at window 1 and wrap to 0, while the time runs on from 0 to 3.
  EXPECT_EQ(tarn::events_to_csv(records, params),
            "acq_num,evt_num,windnum_ch2,data_ch2,time_ch2,windnum_ch3,data_ch3,time_ch3\n"
            "0,0,1,5,0,1,1023,0\n"
            "0,0,1,6,1,1,0,1\n"
            "0,0,0,7,2,0,512,2\n"
            "0,0,0,8,3,0,1,3\n");
}

}  // namespace
