// The parsing framework (model table, parameter cache, time axis) and the falkenv3 /
// dunmerev2 event format, with events built word by word in the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "acq/board_models.h"
#include "acq/metadata.h"
#include "acq/parse/event.h"
#include "acq/parse/parser.h"
#include "parse_test_support.h"

namespace {

using tarn::Event;
using tarn::EventKind;
using tarn::Params;
using tarn::ParsingError;

using parsetest::params_from_yaml;

Params falkenv3(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                const std::string& extra = "", const std::string& model = "falkenv3") {
  return parsetest::model_params(model, channels, windows, samples, extra);
}

// An event in the default falkenv3 layout: 3 header words, window records of one header
// word (channel in bits 9-10, label in bits 1-8) and the samples (value in bits 1-12), and
// one footer word.
struct Window {
  std::uint16_t channel;
  std::uint16_t label;
  std::vector<std::uint16_t> samples;
};

using parsetest::big_endian_bytes;

std::vector<std::uint8_t> make_event(const std::vector<Window>& windows) {
  std::vector<std::uint16_t> words = {0xAAAA, 0xBBBB, 0xCCCC};
  for (const auto& w : windows) {
    words.push_back(static_cast<std::uint16_t>((w.channel << 9) | (w.label << 1)));
    for (auto s : w.samples) words.push_back(static_cast<std::uint16_t>(s << 1));
  }
  words.push_back(0xFFFF);
  return big_endian_bytes(words);
}

TEST(ModelTable, MatchesModelStringsExactly) {
  EXPECT_EQ(tarn::event_kind_of_model("falkenv3"), EventKind::Falkenv3);
  EXPECT_EQ(tarn::event_kind_of_model("dunmerev2"), EventKind::Dunmerev2);
  for (const char* model : {"FALKENV3", "Falkenv3", "falkenv3 ", " falkenv3", "", "falken"}) {
    EXPECT_EQ(tarn::event_kind_of_model(model), tl::unexpected(ParsingError::UnsupportedModel))
        << model;
    auto parsed =
        tarn::parse_event(falkenv3(1, 8, 4, "", fmt::format("\"{}\"", model)), make_event({}));
    EXPECT_EQ(parsed.error(), ParsingError::UnsupportedModel) << model;
  }
  EXPECT_EQ(tarn::type_name(EventKind::Dunmerev2), "Dunmerev2Event");
  EXPECT_EQ(tarn::message(ParsingError::UnexpectedLength), "unexpected length of data");
  EXPECT_EQ(tarn::message(ParsingError::UnsupportedModel),
            "data is from an unsupported board model");
}

TEST(ParamsCache, ReadsKeysWithModelDefaults) {
  struct Case {
    const char* yaml;
    std::uint16_t chan_shift;
    std::uint64_t n_event_headers;
  };
  const Case cases[] = {
      {"", 9, 3},                                // defaults of falkenv3
      {"  chan_shift: 70000\n", 4464, 3},        // low 16 bits
      {"  chan_shift: -1\n", 9, 3},              // negative: default
      {"  chan_shift: 2.0\n", 9, 3},             // float: default
      {"  chan_shift: '5'\n", 9, 3},             // string: default
      {"  chan_shift: !custom 5\n", 5, 3},       // tag looked through
      {"  chan_shift: 0x10\n", 16, 3},           // YAML integer forms
      {"  n_event_headers: 70000\n", 9, 70000},  // 64-bit keys keep the number
      {"  n_event_headers: 18446744073709551615\n", 9, 18446744073709551615u},
      {"  n_event_headers: 18446744073709551616\n", 9, 3},  // beyond 64 bits: default
      {"  n_event_headers: null\n", 9, 3},
  };
  for (const auto& c : cases) {
    auto parser = tarn::Parser::for_params(falkenv3(4, 8, 4, c.yaml));
    ASSERT_TRUE(parser) << c.yaml;
    EXPECT_EQ(parser->params().chan_shift, c.chan_shift) << c.yaml;
    EXPECT_EQ(parser->params().n_event_headers, c.n_event_headers) << c.yaml;
    EXPECT_EQ(parser->params().databitmask, 8191) << c.yaml;
  }
}

TEST(ParamsCache, StopWordTextRule) {
  struct Case {
    const char* yaml_value;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"fa5a", 0xFA5A},
      {"FA5A", 0xFA5A},
      {"'+fa5a'", 0xFA5A},
      {"'12345'", 0x2345},
      {"'1234'", 0x1234},
      {"abc", 0x0ABC},
      {"0xfa5a", 0xFA5A},
      {"'-1'", 0xFA5A},
      {"''", 0xFA5A},
      {"'+'", 0xFA5A},
      {"1234", 0xFA5A},
      {"ffffffffffffffff", 0xFFFF},
      {"1ffffffffffffffff", 0xFA5A},
      {"'00000000000000000001'", 0x0001},
      {"12g4", 0xFA5A},
      {"'+-1'", 0xFA5A},
      {"[1]", 0xFA5A},
  };
  for (const auto& c : cases) {
    auto parser =
        tarn::Parser::for_params(falkenv3(4, 8, 4, fmt::format("  stop_word: {}\n", c.yaml_value)));
    ASSERT_TRUE(parser) << c.yaml_value;
    EXPECT_EQ(parser->params().stop_word, c.expected) << c.yaml_value;
  }
  EXPECT_EQ(tarn::parse_stop_word(std::nullopt), 0xFA5A);
}

TEST(TimeAxis, FollowsTheWindowRing) {
  struct Case {
    std::vector<std::uint16_t> labels;
    std::uint64_t windows, samples;
    std::vector<std::uint16_t> times;
  };
  const Case cases[] = {
      {{6, 7, 0}, 8, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {{254, 255, 0}, 256, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {{3, 5}, 8, 2, {0, 1, 4, 5}},
      {{2, 1}, 4, 1, {0, 3}},      // going forward from 2 to 1 passes 3 and 0
      {{0, 1}, 65536, 40000, {}},  // 16-bit wrap of r * samples + s
  };
  for (const auto& c : cases) {
    tarn::PerChannel<std::uint16_t> time(2), labels{c.labels, {}};
    ASSERT_TRUE(tarn::set_time_axis(time, labels, 2, c.windows, c.samples));
    if (c.samples == 40000) {
      ASSERT_EQ(time[0].size(), 80000u);
      EXPECT_EQ(time[0][40000], 40000);
      EXPECT_EQ(time[0][65535], 65535);
      EXPECT_EQ(time[0][65536], 0);  // (1 * 40000 + 25536) mod 65536
    } else {
      EXPECT_EQ(time[0], c.times);
    }
    EXPECT_TRUE(time[1].empty());
  }
}

TEST(TimeAxis, AppendsAndRequiresSlots) {
  tarn::PerChannel<std::uint16_t> time{{99}}, labels{{1}};
  ASSERT_TRUE(tarn::set_time_axis(time, labels, 1, 8, 2));
  EXPECT_EQ(time[0], (std::vector<std::uint16_t>{99, 0, 1}));
  tarn::PerChannel<std::uint16_t> short_time(1), two_labels(2);
  EXPECT_EQ(tarn::set_time_axis(short_time, two_labels, 2, 8, 2),
            tl::unexpected(ParsingError::MissingData));
  EXPECT_EQ(tarn::set_time_axis(two_labels, short_time, 2, 8, 2),
            tl::unexpected(ParsingError::MissingData));
}

TEST(Falkenv3, ParsesWindowsIntoChannels) {
  // Four channels read windows 10 and 11 in turn; channel c's sample s of window k is
  // 100 * c + 10 * k + s.
  std::vector<Window> windows;
  for (std::uint16_t k = 0; k < 2; ++k)
    for (std::uint16_t c = 0; c < 4; ++c) {
      Window w{c, static_cast<std::uint16_t>(10 + k), {}};
      for (std::uint16_t s = 0; s < 4; ++s)
        w.samples.push_back(static_cast<std::uint16_t>(100 * c + 10 * k + s));
      windows.push_back(w);
    }
  auto bytes = make_event(windows);
  ASSERT_EQ(bytes.size(), 88u);
  auto e = tarn::parse_event(falkenv3(4, 256, 4), bytes);
  ASSERT_TRUE(e) << tarn::message(e.error());
  EXPECT_EQ(e->kind, EventKind::Falkenv3);
  ASSERT_EQ(e->data.size(), 4u);
  EXPECT_TRUE(e->timing.empty());
  for (int c = 0; c < 4; ++c) {
    std::vector<float> data;
    for (int k = 0; k < 2; ++k)
      for (int s = 0; s < 4; ++s) data.push_back(static_cast<float>(100 * c + 10 * k + s));
    EXPECT_EQ(e->data[c], data) << c;
    EXPECT_EQ(e->window_labels[c], (std::vector<std::uint16_t>{10, 11})) << c;
    EXPECT_EQ(e->time[c], (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7})) << c;
  }

  // dunmerev2 is the same format under another record name.
  auto d = tarn::parse_event(falkenv3(4, 256, 4, "", "dunmerev2"), bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, EventKind::Dunmerev2);
  EXPECT_EQ(d->data, e->data);
  EXPECT_EQ(d->window_labels, e->window_labels);
  EXPECT_EQ(d->time, e->time);
}

TEST(Falkenv3, LeadingWindowsDecideTheChannelOfEveryWindow) {
  // The first `channels` (4) windows have fields 2, 0, 2, 0: active channels {0, 2}; even
  // windows go to channel 0 and odd ones to channel 2, whatever the later windows' own
  // fields say.
  std::vector<Window> windows;
  for (std::uint16_t j = 0; j < 8; ++j) {
    std::uint16_t field = j < 4 ? (j % 2 == 0 ? 2 : 0) : 3;
    windows.push_back({field, j, {j, j, j, j}});
  }
  auto e = tarn::parse_event(falkenv3(4, 8, 4), make_event(windows));
  ASSERT_TRUE(e) << tarn::message(e.error());
  EXPECT_EQ(e->window_labels[0], (std::vector<std::uint16_t>{0, 2, 4, 6}));
  EXPECT_EQ(e->window_labels[2], (std::vector<std::uint16_t>{1, 3, 5, 7}));
  EXPECT_TRUE(e->data[1].empty());
  EXPECT_TRUE(e->data[3].empty());
  EXPECT_TRUE(e->time[3].empty());
  EXPECT_EQ(e->data[2][0], 1.0f);
  EXPECT_EQ(e->data[2][15], 7.0f);
}

TEST(Falkenv3, MasksAndShiftsFields) {
  // All bits set: channel (0xFFFF & 1536) >> 9 = 3, label (0xFFFF & 510) >> 1 = 255,
  // sample (0xFFFF & 8191) >> 1 = 4095.
  std::vector<std::uint16_t> words = {0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0};
  auto e = tarn::parse_event(falkenv3(4, 256, 2), big_endian_bytes(words));
  ASSERT_TRUE(e) << tarn::message(e.error());
  EXPECT_EQ(e->window_labels[3], std::vector<std::uint16_t>{255});
  EXPECT_EQ(e->data[3], (std::vector<float>{4095, 4095}));

  // Shift counts are taken modulo 16: chan_shift 25 acts as 9, n_last_bits 17 as 1.
  auto shifted = tarn::parse_event(falkenv3(4, 256, 2, "  chan_shift: 25\n  n_last_bits: 17\n"),
                                   big_endian_bytes(words));
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->data, e->data);

  // Other masks: channel in the low bits, all 16 bits of sample data, no shift.
  auto custom = tarn::parse_event(falkenv3(4, 256, 2,
                                           "  chanmask: 3\n  chan_shift: 0\n  windmask: 0xFF00\n  "
                                           "databitmask: 0xFFFF\n  n_last_bits: 0\n"),
                                  big_endian_bytes({0, 0, 0, 0x1202, 0xFFFF, 0x0001, 0}));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->window_labels[2], std::vector<std::uint16_t>{0x1200});
  EXPECT_EQ(custom->data[2], (std::vector<float>{65535, 1}));
}

TEST(Falkenv3, LengthAndChannelErrors) {
  std::vector<Window> eight;
  for (std::uint16_t j = 0; j < 8; ++j)
    eight.push_back({static_cast<std::uint16_t>(j % 4), j, {1, 2, 3, 4}});
  auto good = make_event(eight);
  auto plus = [&](std::vector<std::uint8_t> extra) {
    auto b = good;
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
  };
  struct Case {
    const char* what;
    Params params;
    std::vector<std::uint8_t> bytes;
    ParsingError error;
  };
  const Case cases[] = {
      {"empty event", falkenv3(4, 8, 4), {}, ParsingError::MissingData},
      {"odd length", falkenv3(4, 8, 4), plus({0}), ParsingError::UnexpectedLength},
      {"one word too many", falkenv3(4, 8, 4), plus({0, 0}), ParsingError::UnexpectedLength},
      {"only the header", falkenv3(4, 8, 4), big_endian_bytes({1, 2, 3}),
       ParsingError::UnexpectedLength},
      {"two bytes",
       falkenv3(4, 8, 4, "  n_event_headers: 0\n"),
       {0, 0},
       ParsingError::UnexpectedLength},
      {"channel 3 of 2", falkenv3(2, 8, 4),
       make_event({{0, 0, {1, 2, 3, 4}}, {3, 1, {1, 2, 3, 4}}}), ParsingError::InvalidChannel},
      {"structure with two footer words", falkenv3(4, 8, 4, "  n_footers: 3\n"), good,
       ParsingError::UnexpectedLength},
      {"no footer word leaves a window past the end", falkenv3(4, 8, 1, "  n_footers: 0\n"),
       big_endian_bytes({0, 0, 0, 0, 1, 0}), ParsingError::UnexpectedLength},
      {"zero-length window records", falkenv3(4, 8, 0, "  n_window_headers: 0\n"), good,
       ParsingError::InvalidParameters},
      {"sample count that overflows", falkenv3(4, 8, 18446744073709551615u), good,
       ParsingError::InvalidParameters},
      {"absurd channel count", falkenv3(1u << 20, 8, 4), good, ParsingError::InvalidParameters},
  };
  for (const auto& c : cases) {
    auto e = tarn::parse_event(c.params, c.bytes);
    ASSERT_FALSE(e) << c.what;
    EXPECT_EQ(e.error(), c.error) << c.what << ": " << tarn::message(e.error());
  }

  auto parser = tarn::Parser::for_params(falkenv3(4, 8, 4));
  ASSERT_TRUE(parser);
  EXPECT_TRUE(parser->fast_validate(good));
  EXPECT_EQ(parser->fast_validate({}), tl::unexpected(ParsingError::MissingData));
  EXPECT_EQ(parser->fast_validate(plus({0, 0})), tl::unexpected(ParsingError::UnexpectedLength));
}

TEST(Falkenv3, EventWithoutWindowsHasEmptyChannels) {
  auto e = tarn::parse_event(falkenv3(3, 8, 4), make_event({}));
  ASSERT_TRUE(e) << tarn::message(e.error());
  ASSERT_EQ(e->data.size(), 3u);
  ASSERT_EQ(e->window_labels.size(), 3u);
  ASSERT_EQ(e->time.size(), 3u);
  for (int c = 0; c < 3; ++c)
    EXPECT_TRUE(e->data[c].empty() && e->window_labels[c].empty() && e->time[c].empty());
}

TEST(Falkenv3, ExtraWindowHeaderWordsBecomeValues) {
  // With two window header words the second one is read as a value: samples + 1 values
  // per window, while the time axis keeps samples entries per window.
  auto p = falkenv3(1, 8, 2, "  n_window_headers: 2\n  n_footers: 1\n");
  // Seven words: the length check assumes one header word per window and one footer word.
  auto e = tarn::parse_event(p, big_endian_bytes({0, 0, 0, 5 << 1, 7 << 1, 8 << 1, 9 << 1}));
  ASSERT_TRUE(e) << tarn::message(e.error());
  EXPECT_EQ(e->window_labels[0], std::vector<std::uint16_t>{5});
  EXPECT_EQ(e->data[0], (std::vector<float>{7, 8, 9}));
  EXPECT_EQ(e->time[0], (std::vector<std::uint16_t>{0, 1}));
}

TEST(Falkenv3, ReusedRecordMatchesAFreshOne) {
  auto parser = tarn::Parser::for_params(falkenv3(4, 8, 2));
  ASSERT_TRUE(parser);
  auto big = make_event({{0, 1, {1, 2}}, {1, 1, {3, 4}}, {2, 1, {5, 6}}, {3, 1, {7, 8}}});
  auto small = make_event({{2, 4, {9, 9}}});
  Event reused;
  ASSERT_TRUE(parser->parse_into(big, reused));
  ASSERT_TRUE(parser->parse_into(small, reused));
  auto fresh = parser->parse(small);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(reused.data, fresh->data);
  EXPECT_EQ(reused.window_labels, fresh->window_labels);
  EXPECT_EQ(reused.time, fresh->time);
}

TEST(Falkenv3, ArbitraryBytesGiveConsistentRecordsOrErrors) {
  // Whatever the bytes and parameters, a successful parse has, per channel, labels x
  // (values per window) values and labels x samples times.
  std::mt19937 rng(1234);
  const std::string extras[] = {"",
                                "  n_window_headers: 2\n",
                                "  n_footers: 0\n",
                                "  n_event_headers: 0\n",
                                "  chanmask: 0xFFFF\n  chan_shift: 0\n",
                                "  n_footers: 5\n"};
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::uint64_t samples = rng() % 4, channels = rng() % 5;
    const std::string& extra = extras[rng() % std::size(extras)];
    auto parser = tarn::Parser::for_params(falkenv3(channels, 1 + rng() % 300, samples, extra));
    ASSERT_TRUE(parser);
    std::vector<std::uint8_t> bytes(rng() % 64);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    auto e = parser->parse(bytes);
    if (!e) continue;
    ++parsed;
    const std::uint64_t per_window = samples + parser->params().n_window_headers - 1;
    ASSERT_EQ(e->data.size(), channels);
    for (std::size_t c = 0; c < channels; ++c) {
      EXPECT_EQ(e->data[c].size(), e->window_labels[c].size() * per_window);
      EXPECT_EQ(e->time[c].size(), e->window_labels[c].size() * samples);
    }
  }
  EXPECT_GT(parsed, 100);
}

}  // namespace

// The table of board models is the one place that knows them: names are unique, a record
// kind always comes with the same parser, and only the gralionv1 record carries timing.
TEST(BoardModels, OneEntryPerNameAndOneParserPerRecordKind) {
  const auto models = tarn::board_models();
  for (std::size_t i = 0; i < models.size(); ++i) {
    EXPECT_EQ(tarn::find_board_model(models[i].name), &models[i]) << models[i].name;
    for (std::size_t j = 0; j < i; ++j) {
      if (models[i].kind == models[j].kind && models[i].format && models[j].format) {
        EXPECT_EQ(models[i].format, models[j].format) << models[i].name << " " << models[j].name;
      }
    }
  }
  EXPECT_EQ(tarn::find_board_model("FALKENV3"), nullptr);
  EXPECT_TRUE(tarn::has_timing(EventKind::Gralionv1));
  // Every key a format lists is a model key once; a typo would drop it from GET /server/models.
  for (const auto& model : models) {
    if (!model.format) continue;
    EXPECT_FALSE(model.format->keys.empty()) << model.name;
    std::set<std::string_view> seen;
    for (const auto& line : model.format->keys) {
      const std::string_view key = line.key->name;
      EXPECT_EQ(model.format->defaults.value(key), line.value) << model.name << " " << key;
      EXPECT_TRUE(seen.insert(key).second) << model.name << " " << key;
    }
  }
  EXPECT_FALSE(tarn::has_timing(EventKind::Falkenv3));
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// One event of each parsed model that reads back at the model's defaults, small enough to
// lay out by hand: channels, windows, samples and the bytes.
struct KeyFixture {
  std::string_view model;
  std::uint64_t channels, windows, samples;
  Bytes event;
};

Bytes little_endian_record(std::uint8_t head, const std::vector<std::uint16_t>& words,
                           std::size_t tail) {
  Bytes out(1, head);
  for (auto w : words) parsetest::put_little_endian(out, w);
  out.resize(out.size() + tail, 0x11);
  return out;
}

std::vector<KeyFixture> key_fixtures() {
  std::vector<KeyFixture> out;
  // falkenv3: 3 headers, records (channel << 9 | label << 1, two samples), one footer.
  const auto falken = big_endian_bytes({1, 2, 3, 0x0000, 0x0203, 0x0405, 0x0200, 0x0607, 0x0809,
                                        0x0002, 0x0A0B, 0x0C0D, 0x0202, 0x0E0F, 0x1011, 7});
  out.push_back({"falkenv3", 2, 4, 2, falken});
  out.push_back({"dunmerev2", 2, 4, 2, falken});
  // falkenv3s: 3 headers, two blocks of two records (channel << 8 | label, two samples), footer.
  out.push_back({"falkenv3s", 2, 4, 2,
                 big_endian_bytes({1, 2, 3, 0x0000, 0x1203, 0x0405, 0x0100, 0x0607, 0x0809, 0x0001,
                                   0x0A0B, 0x0C0D, 0x0101, 0x0E0F, 0x1011, 7})});
  // belmorv3: 3 headers, two blocks of two records (channel << 10 | label << 1) and an extra
  // word, one stored footer word.
  out.push_back({"belmorv3", 2, 4, 2,
                 big_endian_bytes({1, 2, 3, 0x0000, 0x1203, 0x0405, 0x0400, 0x0607, 0x0809, 9,
                                   0x0002, 0x0A0B, 0x0C0D, 0x0402, 0x0E0F, 0x1011, 9, 7})});
  // corvix: two chip blocks (3 headers, the first naming the chip; windows of a header
  // word channel << 8 | label and two samples) around the chip stop word, one spare word.
  const Bytes corvix =
      big_endian_bytes({0x0000, 5, 5, 0x0001, 0x1234, 0x2345, 0x0101, 0x3456, 0x4567, 0xFFFF,
                        0x1000, 5, 5, 0x0002, 0x5678, 0x6789, 0x0102, 0x789A, 0x89AB, 0});
  out.push_back({"corvix_dunmere", 4, 4, 2, corvix});
  out.push_back({"corvix_falken", 4, 4, 2, corvix});
  // gralionv1: two packages of 37 words (channel, two timing words, label, samples, filler,
  // stop word).
  std::vector<std::uint16_t> gralion;
  for (std::uint16_t c = 0; c < 2; ++c) {
    std::vector<std::uint16_t> package(37, 0x0101);
    package[0] = 0x0040 | c;
    package[1] = 0x1234;
    package[2] = 0x5678;
    package[3] = 0x0041 + c;
    package[4] = 0x0111;
    package[5] = 0x0222;
    package[36] = 0xFA5A;
    gralion.insert(gralion.end(), package.begin(), package.end());
  }
  out.push_back({"gralionv1_evalr2", 2, 4, 2, big_endian_bytes(gralion)});
  // hestra: one chunk of chip 0: 7 header words, four records (label, channel, one sample)
  // and the two words the parser skips.
  out.push_back(
      {"hestra", 4, 4, 1, big_endian_bytes({0, 1,      1, 1, 1,      1, 1, 0,      0, 0x0111, 1,
                                            1, 0x0222, 2, 2, 0x0333, 3, 3, 0x0444, 9, 9})});
  // ivorel16: a header byte, two records (channel << 8 | start label, two samples, footer
  // word), two footer bytes.
  Bytes ivorel = {0x55};
  for (std::uint16_t c = 0; c < 2; ++c)
    for (std::uint16_t w : {std::uint16_t(c << 8 | 1), std::uint16_t(0x1234 + c),
                            std::uint16_t(0x0F0F), std::uint16_t(9)})
      parsetest::put_little_endian(ivorel, w);
  ivorel.insert(ivorel.end(), {0x66, 0x77});
  out.push_back({"ivorel16", 2, 2, 1, ivorel});
  // jastel96: two chip blocks (chip byte, one record of header word, two samples and a
  // footer word, three footer bytes), two event footer bytes; chip 1 names its local channel 1.
  Bytes jastel = little_endian_record(0x00, {0x0001, 0x1234, 0x0F0F, 9}, 3);
  const Bytes chip1 = little_endian_record(0x01, {0x0100, 0x2345, 0x00F0, 9}, 3);
  jastel.insert(jastel.end(), chip1.begin(), chip1.end());
  jastel.insert(jastel.end(), {0x66, 0x77});
  out.push_back({"jastel96", 6, 2, 1, jastel});
  return out;
}

// What a parse gives, comparable: the record, or the error.
std::string outcome(const tl::expected<Event, ParsingError>& r) {
  if (!r) return std::string(tarn::kind_name(r.error()));
  return fmt::format("{}|{}|{}|{}", r->data, r->window_labels, r->time, r->timing);
}

std::string key_line(const tarn::ParamKey& key, std::uint64_t value) {
  if (key.width == tarn::ParamKeyWidth::HexText)
    return fmt::format("  {}: '{:X}'\n", key.name, value);
  return fmt::format("  {}: {}\n", key.name, value);
}

}  // namespace

// A model's key table says which keys its parser reads: changing a listed key changes what an
// event parses into, and changing any other key changes nothing. A key the parser reads but
// the table misses (absent from GET /server/models, defaulting to 0) fails here, as does a
// listed key the parser ignores.
TEST(BoardModels, KeyTablesNameTheKeysTheParsersRead) {
  const auto fixtures = key_fixtures();
  for (const auto& model : tarn::board_models()) {
    if (!model.format) continue;
    const auto fixture = std::find_if(fixtures.begin(), fixtures.end(),
                                      [&](auto& f) { return f.model == model.name; });
    ASSERT_NE(fixture, fixtures.end()) << model.name << " has no fixture";
    auto parse_with = [&](const std::string& extra) {
      return tarn::parse_event(parsetest::model_params(std::string(model.name), fixture->channels,
                                                       fixture->windows, fixture->samples, extra),
                               fixture->event);
    };
    const auto base = parse_with("");
    ASSERT_TRUE(base) << model.name << ": " << tarn::kind_name(base.error());
    const std::string expected = outcome(base);
    for (const auto& key : tarn::param_keys()) {
      const bool listed = std::any_of(model.format->keys.begin(), model.format->keys.end(),
                                      [&](auto& line) { return line.key == &key; });
      const std::uint64_t v = *model.format->defaults.value(key.name);
      bool changed = false;
      for (std::uint64_t other : {v + 1, v ^ 0xFFFF})
        changed |= outcome(parse_with(key_line(key, other))) != expected;
      EXPECT_EQ(changed, listed) << model.name << " " << key.name
                                 << (listed ? " is listed but not read"
                                            : " is read but not listed");
    }
  }
}
