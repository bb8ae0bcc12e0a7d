// The simulator's event encoders, every model: events end at their stop word and nowhere
// before it, the server's cutting rule splits a stream of them (and answers) exactly, the
// model's parser reads back the sequence number, samples, labels and times that the encoder
// promises, and the options refuse shapes a model cannot carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "acq/board_models.h"
#include "acq/parse/parser.h"
#include "boardsim/event_words.h"
#include "boardsim/models.h"
#include "boardsim/options.h"
#include "parse_test_support.h"
#include "workers/cutting.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tarn::boardsim::EventShape;

// The stop word test searches each package for all three words, so a format must keep out the
// other two as well as its own. kCafe also serves as the answer stop word in the cutting test.
const Bytes kFace{0xFA, 0xCE};
const Bytes kCafe{0xCA, 0xFE};
const Bytes kFa5a{0xFA, 0x5A};

// What each model promises a reader, written down apart from the encoders.
struct ModelCase {
  std::string_view model;
  Bytes stop_word;
  // Width of one sample. expected_value() masks with it, so 12 bits keep 0 to 4095 and 10 bits
  // keep 0 to 1023.
  unsigned sample_bits;
  bool sequence_in_samples;  // false: the original falkenv3 layout
  unsigned windows_dropped;  // the ring size minus the windows an event reads
  std::size_t packet_size;   // bytes per packet of a packet format, else 0
  // Each shape is channels, windows, samples. The first one is also passed through
  // parse_options(), so it must lie within the model's limits and be long enough to be accepted
  // there.
  std::vector<EventShape> shapes;
};

// GoogleTest finds this by argument-dependent lookup and prints the model name in place of the raw
// bytes of the struct.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.model; }

// Rows must stand in the same order as simulated_models(), because the table test at the end
// compares the two name lists element by element. A new simulated model needs a row here.
const std::vector<ModelCase>& cases() {
  static const std::vector<ModelCase> all = {
      {"falkenv3", kFace, 12, false, 0, 0, {{1, 1, 4}, {4, 8, 64}, {3, 256, 5}}},
      {"dunmerev2", kFace, 12, false, 0, 0, {{2, 3, 7}}},
      {"falkenv3s", kFace, 12, true, 1, 0, {{1, 2, 8}, {4, 8, 32}, {4, 256, 5}}},
      {"belmorv3", kFace, 12, true, 1, 0, {{1, 2, 8}, {4, 8, 32}, {2, 512, 3}}},
      {"corvix_dunmere", kFace, 12, true, 0, 0, {{2, 1, 1}, {4, 8, 8}, {8, 256, 5}}},
      {"corvix_falken", kFace, 12, true, 0, 0, {{6, 3, 9}}},
      {"gralionv1_evalr2", kFa5a, 12, true, 0, 74, {{1, 1, 1}, {4, 8, 32}, {64, 64, 5}}},
      {"hestra", kFace, 12, true, 0, 0, {{4, 1, 1}, {8, 4, 64}, {16, 256, 5}}},
      {"ivorel16", kFace, 10, true, 0, 0, {{1, 1, 7}, {16, 4, 8}, {3, 256, 5}}},
      {"jastel96", kFace, 10, true, 0, 0, {{6, 1, 1}, {12, 2, 6}, {96, 4, 5}}},
  };
  return all;
}

// The values sit on both sides of the 12-bit and 13-bit limits, where a carry moves into the next
// field. The last one fills all three sequence samples: 7, 1468, 3349 at 12 bits and 117, 755, 277
// at 10 bits.
const std::uint64_t kSequences[] = {0, 1, 4095, 4096, 8191, 8192, 123456789};

const tarn::boardsim::SimulatedModel& simulated(std::string_view name) {
  const auto* model = tarn::boardsim::find_simulated_model(name);
  EXPECT_NE(model, nullptr) << name;
  return *model;
}

// The stop word comes from the test's own row, not from the simulator's table, so a wrong table
// entry cannot hide in the bytes built here.
Bytes build(const ModelCase& c, const EventShape& shape, std::uint64_t sequence) {
  Bytes out;
  simulated(c.model).format->build(out, shape, sequence, c.stop_word);
  return out;
}

// The packages the server's packager cuts from one event: the event, or its packets.
std::vector<Bytes> packages_of(const ModelCase& c, const Bytes& event) {
  if (c.packet_size == 0) return {event};
  std::vector<Bytes> packets;
  // The end of the last slice is clamped to the event, so an event that is not a whole number of
  // packets yields a short last package instead of a read past the end.
  for (std::size_t at = 0; at < event.size(); at += c.packet_size) {
    packets.emplace_back(event.begin() + at,
                         event.begin() + std::min(event.size(), at + c.packet_size));
  }
  return packets;
}

std::vector<std::size_t> occurrences(const Bytes& haystack, const Bytes& word) {
  std::vector<std::size_t> at;
  // Tries each byte offset, so a word formed by the end of one field and the start of the next is
  // found too. Adding on the left avoids unsigned wrap-around: with one byte and a two-byte word,
  // 0 + 2 <= 1 is false and the result is empty.
  for (std::size_t i = 0; i + word.size() <= haystack.size(); ++i) {
    if (std::equal(word.begin(), word.end(), haystack.begin() + i)) at.push_back(i);
  }
  return at;
}

// Labels a failure with the shape and sequence, for example "falkenv3 4x8x64 event 4095".
std::string describe(const ModelCase& c, const EventShape& s, std::uint64_t sequence) {
  return std::string(c.model) + " " + std::to_string(s.channels) + "x" + std::to_string(s.windows) +
         "x" + std::to_string(s.samples) + " event " + std::to_string(sequence);
}

class BoardsimModels : public ::testing::TestWithParam<ModelCase> {};

TEST_P(BoardsimModels, TableAgreesOnStopWordPacketsAndLimits) {
  const ModelCase& c = GetParam();
  const auto& model = simulated(c.model);
  EXPECT_EQ(model.event_stop_word, c.model == "gralionv1_evalr2" ? "fa5a" : "face");
  // A format without packets must have packet_body 0, which leaves just the two stop bytes. For a
  // 74-byte packet the body must be 72.
  EXPECT_EQ(model.format->packet_body + c.stop_word.size(), c.packet_size == 0 ? 2 : c.packet_size);
  for (const auto& s : c.shapes) {
    const auto& limits = model.format->limits;
    EXPECT_TRUE(limits.channels.allows(s.channels) && limits.windows.allows(s.windows) &&
                limits.samples.allows(s.samples))
        << describe(c, s, 0);
    // With one window dropped, a ring of 8 windows gives 7 that are read.
    EXPECT_EQ(model.format->windows_read(s), s.windows - c.windows_dropped);
  }
  ASSERT_NE(tarn::find_board_model(c.model), nullptr) << "not a model the server knows";
}

TEST_P(BoardsimModels, StopWordsOccurOnlyAtTheEndOfEachEventOrPacket) {
  const ModelCase& c = GetParam();
  const auto& format = *simulated(c.model).format;
  for (const auto& shape : c.shapes) {
    for (const std::uint64_t sequence : kSequences) {
      const Bytes event = build(c, shape, sequence);
      // The size computed from the shape alone must match the bytes really built, stop word
      // included.
      ASSERT_EQ(event.size(), format.event_size(shape, c.stop_word.size()))
          << describe(c, shape, sequence);
      for (const Bytes& package : packages_of(c, event)) {
        // With two-byte stop words, 17 bytes is the shortest package the server's rule can end at
        // its stop word, so a shorter one would run on into the next.
        ASSERT_GE(package.size(), 17u) << describe(c, shape, sequence);
        for (const Bytes& word : {kFace, kCafe, kFa5a}) {
          // The model's own word must occur exactly once, in the last two bytes; the other two
          // words must not occur at all.
          const auto expected = word == c.stop_word ? std::vector<std::size_t>{package.size() - 2}
                                                    : std::vector<std::size_t>{};
          ASSERT_EQ(occurrences(package, word), expected)
              << describe(c, shape, sequence) << ", stop word " << std::hex << int{word[0]}
              << int{word[1]};
        }
      }
    }
  }
}

TEST_P(BoardsimModels, CuttingRuleSplitsAStreamIntoItsPackagesAndAnswers) {
  const ModelCase& c = GetParam();
  const Bytes answer{0xAD, 0x01, 0x01, 0x01, 0x00, 0x07, 0xCA, 0xFE};
  for (const auto& shape : c.shapes) {
    // An answer stands before and after the events, so the cutter has to change from answer to
    // event and back again within one stream.
    Bytes stream = answer;
    std::vector<Bytes> expected;
    for (const std::uint64_t sequence : {4095u, 4096u}) {
      const Bytes event = build(c, shape, sequence);
      stream.insert(stream.end(), event.begin(), event.end());
      for (auto& p : packages_of(c, event)) expected.push_back(std::move(p));
    }
    stream.insert(stream.end(), answer.begin(), answer.end());
    const auto cut = tarn::cut_packages_by_definition(stream, c.stop_word, kCafe, 0);
    EXPECT_EQ(cut.answers, (std::vector<Bytes>{answer, answer})) << describe(c, shape, 4095);
    EXPECT_EQ(cut.events, expected) << describe(c, shape, 4095);
    // Everything must be consumed; a smaller count would mean that bytes were left over after the
    // final answer.
    EXPECT_EQ(cut.consumed, stream.size());
  }
}

// What the model's reader must give back for event `sequence`.
std::uint32_t expected_value(const ModelCase& c, std::uint64_t sequence, unsigned channel,
                             unsigned window, unsigned sample) {
  // Sequence 4095, channel 1, window 2, sample 3 gives 4095 + 31 + 14 + 3 = 4143, which wraps to
  // 47. A 10-bit model then keeps the low ten bits.
  const std::uint32_t plain = (sequence + 31u * channel + 7u * window + sample) % 4096u;
  const std::uint32_t mask = (1u << c.sample_bits) - 1;
  // Samples 2 to 4 of the first channel and window carry the sequence instead, highest part first.
  // At 12 bits, sequence 4096 reads 0, 1, 0. A shape with only three samples shows just the
  // highest part.
  if (c.sequence_in_samples && channel == 0 && window == 0 && sample >= 2 && sample < 5) {
    return static_cast<std::uint32_t>(sequence >> (c.sample_bits * (4 - sample))) & mask;
  }
  return plain & mask;
}

TEST_P(BoardsimModels, ParserReadsBackSequenceSamplesLabelsAndTimes) {
  const ModelCase& c = GetParam();
  if (tarn::find_board_model(c.model)->format == nullptr) {
    GTEST_SKIP() << "the server has no parser for " << c.model << " yet";
  }
  for (const auto& shape : c.shapes) {
    const auto params =
        parsetest::model_params(std::string(c.model), shape.channels, shape.windows, shape.samples);
    const unsigned read = shape.windows - c.windows_dropped;
    for (const std::uint64_t sequence : kSequences) {
      const auto event = tarn::parse_event(params, build(c, shape, sequence));
      ASSERT_TRUE(event) << describe(c, shape, sequence) << ": " << tarn::message(event.error());
      ASSERT_GE(event->data.size(), shape.channels);
      // The parser may return more channels than the shape has. For those the inner loop does not
      // run, so their data, labels and times are expected to be empty.
      for (unsigned ch = 0; ch < event->data.size(); ++ch) {
        std::vector<float> data;
        std::vector<std::uint16_t> labels, times;
        for (unsigned w = 0; ch < shape.channels && w < read; ++w) {
          // Labels start at the sequence number and wrap around the full ring, not around the
          // windows read. With 8 windows, event 4095 starts at label 7 and goes on with 0.
          labels.push_back(static_cast<std::uint16_t>((sequence + w) % shape.windows));
          for (unsigned s = 0; s < shape.samples; ++s) {
            data.push_back(static_cast<float>(expected_value(c, sequence, ch, w, s)));
            // Time runs on across windows: with 32 samples each, sample 5 of window 2 is at 69.
            times.push_back(static_cast<std::uint16_t>(w * shape.samples + s));
          }
        }
        ASSERT_EQ(event->data[ch], data) << describe(c, shape, sequence) << " channel " << ch;
        ASSERT_EQ(event->window_labels[ch], labels)
            << describe(c, shape, sequence) << " channel " << ch;
        ASSERT_EQ(event->time[ch], times) << describe(c, shape, sequence) << " channel " << ch;
        // Only packet formats are checked for timing. It advances 2048 per event and wraps at 24
        // bits, so event 8192 starts at 0 again.
        if (c.packet_size > 0 && ch < shape.channels) {
          std::vector<std::uint32_t> timing;
          for (unsigned w = 0; w < read; ++w)
            timing.push_back(static_cast<std::uint32_t>((sequence * 2048 + w) % (1u << 24)));
          ASSERT_EQ(event->timing[ch], timing) << describe(c, shape, sequence) << " channel " << ch;
        }
      }
      // Read back the way a test of the recorded acquisition does.
      if (c.sequence_in_samples && shape.samples >= 5) {
        std::uint64_t read_back = 0;
        for (unsigned s = 2; s < 5; ++s)
          read_back = (read_back << c.sample_bits) | static_cast<std::uint64_t>(event->data[0][s]);
        // Three samples hold 36 bits of the sequence at 12 bits each, or 30 at 10 bits, so the
        // comparison is modulo that range.
        EXPECT_EQ(read_back, sequence % (std::uint64_t{1} << (3 * c.sample_bits)));
      }
    }
  }
}

// The generated test names accept letters, digits and underscores, so a model name with another
// character would need converting here.
INSTANTIATE_TEST_SUITE_P(EveryModel, BoardsimModels, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.model); });

TEST(BoardsimModelTable, SimulatesEveryModelThatHasAnEventFormat) {
  std::vector<std::string_view> simulated_names, expected;
  for (const auto& m : tarn::boardsim::simulated_models()) simulated_names.push_back(m.name);
  for (const auto& c : cases()) expected.push_back(c.model);
  EXPECT_EQ(simulated_names, expected);
}

// --- options ----------------------------------------------------------------------------------

tl::expected<tarn::boardsim::Options, tarn::boardsim::OptionFailure> parse(
    std::vector<std::string_view> args) {
  return tarn::boardsim::parse_options(args);
}

TEST(BoardsimModelOptions, ModelSelectsFormatAndDefaultEventStopWord) {
  for (const auto& c : cases()) {
    const auto& shape = c.shapes.front();
    // The arguments are string views that do not own their text, so the digits are kept in named
    // strings.
    const std::string channels = std::to_string(shape.channels),
                      windows = std::to_string(shape.windows),
                      samples = std::to_string(shape.samples);
    const auto options = parse(
        {"--model", c.model, "--channels", channels, "--windows", windows, "--samples", samples});
    ASSERT_TRUE(options) << c.model << ": " << options.error().argument;
    EXPECT_EQ(options->model->name, c.model);
    EXPECT_EQ(options->event_stop_word, c.stop_word) << c.model;
  }
  // The explicit stop word must survive although the model comes after it. The samples are given
  // because the default of 64 is above this model's limit of 32.
  const auto given =
      parse({"--event-stop", "a5a5", "--model", "gralionv1_evalr2", "--samples", "32"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->event_stop_word, (Bytes{0xA5, 0xA5}));
  const auto plain = parse({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->model->name, "falkenv3");
  EXPECT_EQ(plain->event_stop_word, kFace);
}

TEST(BoardsimModelOptions, RefusesShapesAModelCannotCarry) {
  using tarn::boardsim::OptionError;
  const struct {
    std::vector<std::string_view> args;
    OptionError kind;
    // The exact text expected back: the offending option with its value, then the model and its
    // allowed range. The value can be a default that was not on the command line, as with
    // "--samples 64".
    std::string argument;
  } refused[] = {
      {{"--channels", "5"}, OptionError::OutOfRange, "--channels 5 (falkenv3: 1 to 4)"},
      {{"--model", "hestra", "--channels", "6"},
       OptionError::OutOfRange,
       "--channels 6 (hestra: 4 to 16 in steps of 4)"},
      {{"--model", "corvix_falken", "--channels", "3"},
       OptionError::OutOfRange,
       "--channels 3 (corvix_falken: 2 to 8 in steps of 2)"},
      {{"--model", "gralionv1_evalr2"},
       OptionError::OutOfRange,
       "--samples 64 (gralionv1_evalr2: 1 to 32)"},
      {{"--windows", "1", "--model", "belmorv3"},
       OptionError::OutOfRange,
       "--windows 1 (belmorv3: 2 to 512)"},
      {{"--model", "Falkenv3"}, OptionError::UnknownModel, "--model Falkenv3"},
      // 12 bytes, 9 bytes: the server would never end such an event at its stop word.
      {{"--channels", "1", "--windows", "1", "--samples", "1"},
       OptionError::TooShort,
       "--model falkenv3 --channels 1 --windows 1 --samples 1"},
      {{"--model", "ivorel16", "--channels", "1", "--windows", "1", "--samples", "1"},
       OptionError::TooShort,
       "--model ivorel16 --channels 1 --windows 1 --samples 1"},
      // The rule counts the answer stop word's length: a 3-byte event stop word on a 17-byte
      // event falls short.
      {{"--channels", "1", "--windows", "1", "--samples", "3", "--event-stop", "a5a5a5"},
       OptionError::TooShort,
       "--model falkenv3 --channels 1 --windows 1 --samples 3"},
  };
  for (const auto& r : refused) {
    const auto options = parse(r.args);
    ASSERT_FALSE(options) << r.argument;
    EXPECT_EQ(options.error().kind, r.kind) << r.argument;
    EXPECT_EQ(options.error().argument, r.argument);
  }
  // The length rule takes the event without its own stop word and adds the answer stop word: 16 +
  // 2 = 18 passes, and 14 + 3 = 17 below just passes, while 14 + 2 = 16 is refused above.
  EXPECT_TRUE(parse({"--channels", "1", "--windows", "1", "--samples", "4"}));  // 18 bytes
  // 16 bytes, but a package ending with the 3-byte answer stop word there would have 17.
  EXPECT_TRUE(
      parse({"--channels", "1", "--windows", "1", "--samples", "3", "--answer-stop", "cafe00"}));
}

TEST(BoardsimModelOptions, HelpListsEveryModelWithItsStopWord) {
  const std::string help = tarn::boardsim::help_text();
  for (const auto& c : cases()) {
    EXPECT_NE(help.find(std::string(c.model)), std::string::npos) << c.model;
  }
  // The line break and indentation are part of the match, which ties the stop word to its model's
  // entry; a change of help layout must be made here too.
  EXPECT_NE(help.find("gralionv1_evalr2\n      event stop word fa5a"), std::string::npos);
  EXPECT_NE(help.find("hestra\n      event stop word face"), std::string::npos);
  EXPECT_NE(help.find("--model NAME"), std::string::npos);
}

}  // namespace
