// CSV export: number text, window-label merge, row layout, and the export of stored events
// in groups, with pedestal correction and the iterator that feeds it.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "acq/chunk_file.h"
#include "acq/csv_export.h"
#include "acq/parallel_scan.h"
#include "acq/parse/parser.h"
#include "acq_test_support.h"

namespace {

using acqtest::read_file;
using acqtest::ScratchDir;
using tarn::Event;
using tarn::EventKind;
using tarn::ExportErrorKind;
using tarn::Params;
namespace fs = std::filesystem;

std::string text_of(float v) {
  char buf[tarn::kMaxFloatText];
  // The text is taken by the returned length, so nothing here relies on a terminating zero in the
  // buffer.
  return std::string(buf, tarn::format_float(buf, v));
}

TEST(CsvNumberText, ShortestWithoutExponent) {
  struct Case {
    float value;
    const char* text;
  };
  // The table covers what a round trip cannot show: the exact digits, no trailing ".0", small and
  // large values written out in full, and the sign of negative zero.
  const Case cases[] = {
      {0.0f, "0"},           {5.0f, "5"},           {-3.25f, "-3.25"},
      {0.1f, "0.1"},         {512.0f, "512"},       {16777216.0f, "16777216"},
      {1e-7f, "0.0000001"},  {-0.5f, "-0.5"},       {1.5e10f, "15000000000"},
      {123.456f, "123.456"}, {4095.75f, "4095.75"}, {-0.0f, "-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.value), c.text) << c.value;

  // A fixed seed gives the same 20,000 bit patterns on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t bits = rng();
    // Random bits rather than random values reach all exponents, subnormal numbers included.
    float v = std::bit_cast<float>(bits);
    // Infinities and NaN have no decimal digits to read back, so they are left out.
    if (!std::isfinite(v)) continue;
    std::string t = text_of(v);
    ASSERT_EQ(t.find_first_of("eE"), std::string::npos) << t;
    // Reading the text back must give the same float, so the shortening may not drop a digit that
    // matters.
    ASSERT_EQ(std::strtof(t.c_str(), nullptr), v) << t;
  }
}

TEST(MergeWindowLabels, KeepsEveryChannelsOrder) {
  struct Case {
    // One list for each channel, in the order in which that channel read its windows.
    tarn::PerChannel<std::uint16_t> lists;
    std::vector<std::uint16_t> merged;
  };
  // Labels wrap around a ring, so sorting would be wrong: {62, 63, 0, 1} and {0, 1, 2, 3} merge to
  // 62, 63, 0, 1, 2, 3, in which both lists keep their order. The second and third cases swap the
  // channels and expect the same result.
  const Case cases[] = {
      {{{4, 5, 6}, {4, 5, 6}}, {4, 5, 6}},
      {{{62, 63, 0, 1}, {0, 1, 2, 3}}, {62, 63, 0, 1, 2, 3}},
      {{{0, 1, 2, 3}, {62, 63, 0, 1}}, {62, 63, 0, 1, 2, 3}},
      {{{1, 2}, {3, 4}}, {1, 2, 3, 4}},
      {{{5, 5}}, {5}},
      {{{6, 7, 0, 1}}, {6, 7, 0, 1}},
      {{{}, {2, 3}, {}}, {2, 3}},
      {{}, {}},
      // The wrapped list's 7 is still to be read by the second plain list, so the plain
      // lists go first.
      {{{7, 0}, {1, 2}, {5, 7}}, {1, 2, 5, 7, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn::merge_window_labels(c.lists), c.merged);
}

// Gives an event with room for the given number of channels; the tests then fill the lists by
// hand, without going through the parser.
Event record(EventKind kind, std::size_t slots) {
  Event e;
  e.reset(kind, slots);
  return e;
}

TEST(EventsToCsv, RowLayoutIsByteExact) {
  // Samples 2. Event 0: channels 0 and 2 read windows 7 and 8. Event 1: channel 0 reads
  // window 3 only; channel 1 has labels but never values, so it gets no columns.
  Event e0 = record(EventKind::Falkenv3, 3);
  // Channel 1 has labels like its neighbours but gets no values below, which shows that the values
  // decide about columns.
  e0.window_labels = {{7, 8}, {7, 8}, {7, 8}};
  e0.data = {{1, 2, 3, 4}, {}, {0.5f, -1.25f, 100, 4095}};
  e0.time = {{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}};
  // Leaves channel 2 empty although event 0 has values for it. The columns are those of all events
  // together, so this event's rows carry three empty cells there.
  Event e1 = record(EventKind::Falkenv3, 3);
  e1.window_labels = {{3}, {3}, {}};
  e1.data = {{9, 10}, {}, {}};
  e1.time = {{0, 1}, {0, 1}, {}};
  const Event records[] = {e0, e1};
  // With two samples for each window a label fills two rows: event 0 has 2 windows and so 4 rows,
  // event 1 has 1 window and 2 rows.
  EXPECT_EQ(tarn::events_to_csv(records, Params("falkenv3", 3, 256, 2)),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch2,data_ch2,time_ch2\n"
            "0,0,7,1,0,7,0.5,0\n"
            "0,0,7,2,1,7,-1.25,1\n"
            "0,0,8,3,2,8,100,2\n"
            "0,0,8,4,3,8,4095,3\n"
            "0,1,3,9,0,,,\n"
            "0,1,3,10,1,,,\n");

  // Without events no channel has values, so just the two number columns remain in the header.
  EXPECT_EQ(tarn::events_to_csv({}, Params("falkenv3", 3, 256, 2)), "acq_num,evt_num\n");
}

TEST(EventsToCsv, ChannelRunsStartAtTheirFirstWindow) {
  // Channel 0 wraps around the ring, channel 1 starts at window 0: merged 62, 63, 0, 1, 2, 3.
  Event e = record(EventKind::Falkenv3, 2);
  // Label 0 stands third in the merged list, so channel 1 starts in the third row and the cells
  // before it stay empty. Channel 0 ends after four rows, and its last two are empty in turn.
  e.window_labels = {{62, 63, 0, 1}, {0, 1, 2, 3}};
  e.data = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  e.time = {{0, 1, 2, 3}, {0, 1, 2, 3}};
  const Event records[] = {e};
  EXPECT_EQ(tarn::events_to_csv(records, Params("falkenv3", 2, 64, 1)),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
            "0,0,62,1,0,,,\n"
            "0,0,63,2,1,,,\n"
            "0,0,0,3,2,0,5,0\n"
            "0,0,1,4,3,1,6,1\n"
            "0,0,,,,2,7,2\n"
            "0,0,,,,3,8,3\n");
}

TEST(EventsToCsv, GralionRecordsHaveATimingColumn) {
  Event e = record(EventKind::Gralionv1, 1);
  e.window_labels = {{1, 2}};
  e.data = {{1, 2, 3, 4}};
  e.time = {{0, 1, 2, 3}};
  // One timing value for each window, repeated on both of its sample rows. 16777217 is 2^24 + 1,
  // which a 32-bit float rounds to 16777216.
  e.timing = {{70000, 16777217}};  // the second is not a 32-bit float: it prints as one
  const Event records[] = {e};
  EXPECT_EQ(tarn::events_to_csv(records, Params("gralionv1_evalr2", 1, 64, 2)),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,timing_ch0\n"
            "0,0,1,1,0,70000\n"
            "0,0,1,2,1,70000\n"
            "0,0,2,3,2,16777216\n"
            "0,0,2,4,3,16777216\n");
}

TEST(EventsToCsv, MismatchedListsStayWithinTheTable) {
  // More values than the labels cover, a short time list, no labels at all on channel 1.
  Event e = record(EventKind::Falkenv3, 2);
  // One label and two samples make a table of 1 * 2 = 2 rows. The third value of channel 0 is
  // dropped, its missing second time leaves a blank cell, and channel 1 without labels starts at
  // the first row with an empty window cell.
  e.window_labels = {{4}, {}};
  e.data = {{1, 2, 3}, {7}};
  e.time = {{0}, {}};
  const Event records[] = {e};
  EXPECT_EQ(tarn::events_to_csv(records, Params("falkenv3", 2, 8, 2)),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
            "0,0,4,1,0,,7,\n"
            "0,0,4,2,,,,\n");
}

// --- Export of stored events ---------------------------------------------------------

// A falkenv3 event (3 header words, windows of 1 + samples words, 1 footer word) in
// which `windows` = {channel, label, samples...}.
tarn::Bytes falkenv3_event(const std::vector<std::vector<std::uint16_t>>& windows) {
  // The three header words hold arbitrary values.
  std::vector<std::uint16_t> words = {1, 2, 3};
  for (const auto& w : windows) {
    // The channel goes in from bit 9 up and the label from bit 1 up: channel 1 with label 3 gives
    // 512 + 6 = 518, or 0x0206.
    words.push_back(static_cast<std::uint16_t>((w[0] << 9) | (w[1] << 1)));
    // Samples start at element 2, after channel and label, and are shifted left by one bit like
    // the label.
    for (std::size_t s = 2; s < w.size(); ++s)
      words.push_back(static_cast<std::uint16_t>(w[s] << 1));
  }
  words.push_back(0);
  tarn::Bytes out;
  for (auto w : words) {
    // High byte first, so 0x0206 is stored as 02 06.
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

// Event i reads window i on channel 0 with samples 10i, 10i + 1; event 3 also reads
// channel 1.
tarn::Bytes stored_event(std::uint16_t i) {
  // The samples name their event: event 2 reads window 2 with 20 and 21, so a value in an exported
  // row shows where it came from.
  std::vector<std::vector<std::uint16_t>> windows = {
      {0, i, static_cast<std::uint16_t>(10 * i), static_cast<std::uint16_t>(10 * i + 1)}};
  // Makes event 3 the odd one. A group that contains it gets columns for channel 1, and pedestals
  // for channel 0 alone do not fit it.
  if (i == 3) windows.push_back({1, i, 7, 7});
  return falkenv3_event(windows);
}

tarn::Acquisition make_acquisition(const fs::path& dir, const std::string& model, int events) {
  // Two channels, 8 windows and 2 samples; labels therefore have to stay below 8.
  tarn::Metadata md(Params(model, 2, 8, 2), YAML::Node(YAML::NodeType::Map));
  auto acq = tarn::Acquisition::create(dir, md);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(acq);
  auto writer = tarn::WriteChunkFileBuilder().metadata(std::string_view("m")).open(dir, 0);
  EXPECT_TRUE(writer);
  for (int i = 0; i < events; ++i)
    EXPECT_TRUE(writer->write(stored_event(static_cast<std::uint16_t>(i))));
  return std::move(*acq);
}

tarn::Corrections corrections_for(const tarn::Acquisition& acq) {
  auto md = acq.metadata();
  EXPECT_TRUE(md);
  // The stored parameters and no pedestals, so values come out as they were written unless a test
  // sets pedestals itself.
  return tarn::Corrections{md->params, std::nullopt};
}

std::vector<Event> parse_stored(const tarn::Acquisition& acq,
                                std::initializer_list<std::uint64_t> indices) {
  auto md = acq.metadata();
  std::vector<Event> out;
  // Both results are dereferenced unchecked, so the indices must name stored events that parse.
  for (auto i : indices) out.push_back(*tarn::parse_event(md->params, *acq.get(i)));
  return out;
}

TEST(Corrected, SkipsEventsThatCannotBeFetched) {
  ScratchDir dir;
  auto acq = make_acquisition(dir / "run", "falkenv3", 5);
  auto corrections = corrections_for(acq);
  // Index 7 lies past the five stored events and has to be passed over, with the series going on
  // to index 1.
  const std::uint64_t indices[] = {0, 7, 1};
  tarn::Corrected events(acq, indices, corrections);
  std::vector<std::uint16_t> labels;
  // The outer optional ends the loop when the series is over; the inner result says whether this
  // event could be delivered.
  while (auto next = events.next()) {
    ASSERT_TRUE(*next);
    labels.push_back((*next)->window_labels[0].at(0));
  }
  EXPECT_EQ(labels, (std::vector<std::uint16_t>{0, 1}));
}

TEST(ExportCsv, WritesTheReadableEventsOfEachGroup) {
  ScratchDir dir;
  auto acq = make_acquisition(dir / "run7", "falkenv3", 5);
  fs::create_directory(dir / "out");
  // Named after the acquisition's directory and the number of the index group. That number has
  // nothing to do with the stored chunk files.
  const auto file = dir / "out" / "run7 (chunk 0).csv";
  // An older, longer file of the same name must not leave its tail behind.
  acqtest::write_file(file, std::string(100000, 'x'));

  const std::uint64_t indices[] = {0, 9, 1};
  ASSERT_TRUE(tarn::export_csv_from_acq(acq, indices, corrections_for(acq), dir / "out"));
  // Events 0 and 1 are numbered without a gap for the unreadable index 9, so the second one is
  // evt_num 1.
  const auto expected = parse_stored(acq, {0, 1});
  EXPECT_EQ(read_file(file), tarn::events_to_csv(expected, corrections_for(acq).params));
  EXPECT_EQ(read_file(file),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n"
            "0,0,0,0,0\n"
            "0,0,0,1,1\n"
            "0,1,1,10,0\n"
            "0,1,1,11,1\n");
  // The CSV file is the sole entry of the directory, so the export leaves no helper file beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
}

TEST(ExportCsv, SplitsIndicesIntoGroupsOfAThousand) {
  ScratchDir dir;
  auto acq = make_acquisition(dir / "run7", "falkenv3", 5);
  // Far more indices than the five stored events: an index may repeat, and each occurrence becomes
  // an event of the export.
  std::vector<std::uint64_t> indices(2500);
  for (std::size_t i = 0; i < indices.size(); ++i)
    indices[i] = i % 3;  // events 0..2: channel 0 only
  ASSERT_TRUE(tarn::export_csv_from_acq(acq, indices, corrections_for(acq), dir.path()));
  // 2500 indices split into two full groups and a rest of 500.
  const std::size_t sizes[] = {1000, 1000, 500};
  for (int k = 0; k < 3; ++k) {
    std::string text = read_file(dir / fmt::format("run7 (chunk {}).csv", k));
    // Two rows per event; the last row names the last event of the file.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(1 + 2 * sizes[k])) << k;
    // Event numbers start again at 0 in each file, so a file of 1000 events has a row of event 999
    // and none of event 1000.
    EXPECT_NE(text.find(fmt::format("\n0,{},", sizes[k] - 1)), std::string::npos) << k;
    EXPECT_EQ(text.find(fmt::format("\n0,{},", sizes[k])), std::string::npos) << k;
  }
  // The remainder ends the export; no empty fourth file follows.
  EXPECT_FALSE(fs::exists(dir / "run7 (chunk 3).csv"));
}

TEST(ExportCsv, CorrectsPedestalsAndDropsMismatchedEvents) {
  ScratchDir dir;
  auto acq = make_acquisition(dir / "run", "falkenv3", 5);
  auto corrections = corrections_for(acq);
  tarn::Pedestals p;
  p.data.resize(1);  // channel 0 only: event 3, which also has channel 1, cannot be corrected
  // One pedestal for each of the two samples of a window: window 2 has 2.5 and 2.25, so the
  // samples 20 and 21 become 17.5 and 18.75.
  for (int w = 0; w < 8; ++w) p.data[0].push_back({w + 0.5f, w + 0.25f});
  corrections.pedestals = p;
  // Event 3 is dropped between two good ones. Event 4 therefore becomes evt_num 1, with 40 - 4.5 =
  // 35.5 and 41 - 4.25 = 36.75.
  const std::uint64_t indices[] = {2, 3, 4};
  ASSERT_TRUE(tarn::export_csv_from_acq(acq, indices, corrections, dir.path()));
  EXPECT_EQ(read_file(dir / "run (chunk 0).csv"),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n"
            "0,0,2,17.5,0\n"
            "0,0,2,18.75,1\n"
            "0,1,4,35.5,0\n"
            "0,1,4,36.75,1\n");
}

TEST(ExportCsv, Failures) {
  ScratchDir dir;
  auto acq = make_acquisition(dir / "run", "falkenv3", 2);
  // Creating and filling an acquisition does not depend on the model; an unknown one shows up when
  // the events are exported.
  auto odd = make_acquisition(dir / "odd", "not-a-board", 2);
  const std::uint64_t some[] = {0, 1};

  // Nothing to export: no file, whatever the model.
  EXPECT_TRUE(tarn::export_csv_from_acq(odd, {}, corrections_for(odd), dir.path()));
  EXPECT_FALSE(fs::exists(dir / "odd (chunk 0).csv"));

  auto unsupported = tarn::export_csv_from_acq(odd, some, corrections_for(odd), dir.path());
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), ExportErrorKind::Parsing);
  EXPECT_EQ(unsupported.error().message(), "error occurred while parsing");
  // The failure comes without an empty or partial file left behind.
  EXPECT_FALSE(fs::exists(dir / "odd (chunk 0).csv"));

  // The output directory must already exist, because the export does not create it.
  auto missing_dir = tarn::export_csv_from_acq(acq, some, corrections_for(acq), dir / "nowhere");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error(), ExportErrorKind::InvalidPath);
  EXPECT_EQ(missing_dir.error().message(), "invalid path");

  // A group none of whose events can be read gives a header-only file.
  const std::uint64_t unreadable[] = {5, 6};
  // Unreadable events are skipped and do not fail the export, so even a group made up of them
  // succeeds.
  ASSERT_TRUE(tarn::export_csv_from_acq(acq, unreadable, corrections_for(acq), dir.path()));
  EXPECT_EQ(read_file(dir / "run (chunk 0).csv"), "acq_num,evt_num\n");

  if (::geteuid() != 0) {  // permission bits do not stop root
    fs::create_directory(dir / "locked");
    // The directory can be listed and entered but not written, so creating the file in it is what
    // fails.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = tarn::export_csv_from_acq(acq, some, corrections_for(acq), dir / "locked");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), ExportErrorKind::AccessDenied);
  }

  // Fetched before the metadata is damaged, because corrections_for reads it from the acquisition.
  auto corrections = corrections_for(acq);
  // The open bracket is never closed, so the file is not valid YAML. The acquisition object was
  // opened earlier, and the export still notices the damage.
  acqtest::write_file(dir / "run" / "metadata.yml", "params: [");
  auto unreadable_metadata = tarn::export_csv_from_acq(acq, some, corrections, dir.path());
  ASSERT_FALSE(unreadable_metadata);
  EXPECT_EQ(unreadable_metadata.error(), ExportErrorKind::AcquisitionAccess);
  EXPECT_EQ(unreadable_metadata.error().message(), "error occurred while accessing acquisition");
}

TEST(ExportCsv, PythonCsvModuleReadsTheFile) {
  // A non-zero status means that the interpreter or its csv module is missing; the test is then
  // skipped rather than failed.
  if (std::system("python3 -c 'import csv' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 not available";
  ScratchDir dir;
  auto acq = make_acquisition(dir / "run", "falkenv3", 5);
  // Event 3 brings in the columns of channel 1, so the other events have empty cells that the
  // reader must still count. Five events of two rows and the header make 11 rows, and the data
  // sums to 205 + 14 = 219.
  const std::uint64_t indices[] = {0, 1, 2, 3, 4};
  ASSERT_TRUE(tarn::export_csv_from_acq(acq, indices, corrections_for(acq), dir.path()));
  // Every record as wide as the header; the numbers of the data columns sum to the
  // values written (channel 0: 10i + 10i + 1 for i < 5; channel 1: 7 + 7).
  const std::string script =
      "import csv, sys\n"
      "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
      "assert rows[0] == "
      "['acq_num','evt_num','windnum_ch0','data_ch0','time_ch0','windnum_ch1','data_ch1','time_ch1'"
      "], rows[0]\n"
      "assert all(len(r) == len(rows[0]) for r in rows), 'ragged'\n"
      "total = sum(float(r[3] or 0) + float(r[6] or 0) for r in rows[1:])\n"
      "assert len(rows) == 11 and total == 219, (len(rows), total)\n";
  acqtest::write_file(dir / "check.py", script);
  // The quotes keep the shell from splitting the CSV path at its blanks or acting on its
  // parentheses.
  const std::string cmd = fmt::format("python3 '{}' '{}'", (dir / "check.py").string(),
                                      (dir / "run (chunk 0).csv").string());
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Records what a series tells and stops it after `stop_after` indices.
class RecordingObserver final : public tarn::SeriesObserver {
 public:
  // The count includes skipped indices, since the observer hears of each index whether or not it
  // gave an event.
  explicit RecordingObserver(std::uint64_t stop_after) : stop_after_(stop_after) {}
  void skipped(const tarn::SkippedEvent& e) override { skipped_.push_back(e.index); }
  bool advanced(std::uint64_t done) override {
    // Progress must rise by exactly one each time, with no index left out or told twice.
    EXPECT_EQ(done, last_ + 1);
    last_ = done;
    // False asks the series to stop: with stop_after 15 the answer turns false when the fifteenth
    // index is done.
    return done < stop_after_;
  }
  std::vector<std::uint64_t> skipped_;
  std::uint64_t last_ = 0;

 private:
  std::uint64_t stop_after_;
};

TEST(ExportCsv, TellsSkipsAndStopsWithTheFileInProgressComplete) {
  ScratchDir dir;
  auto acq = make_acquisition(dir / "run", "falkenv3", 5);
  // 25 indices in groups of 10, every fifth one past the end; stopped after 15 indices.
  std::vector<std::uint64_t> indices;
  // Positions 4, 9, 14, 19 and 24 get the indices 104, 109, 114, 119 and 124, which do not exist.
  // The others cycle through events 0 to 3.
  for (std::uint64_t i = 0; i < 25; ++i) indices.push_back(i % 5 == 4 ? 100 + i : i % 4);
  // Fifteen falls in the middle of the second group of ten, so the stop comes while a file is in
  // progress.
  RecordingObserver observer(15);
  ASSERT_TRUE(
      tarn::export_csv_from_acq(acq, indices, corrections_for(acq), dir.path(), 10, &observer));
  EXPECT_EQ(observer.last_, 15u);
  // 119 and 124 are missing because the series ended before it reached them.
  EXPECT_EQ(observer.skipped_, (std::vector<std::uint64_t>{104, 109, 114}));
  // The second file holds the readable events among indices 10 .. 14, the third was never begun.
  std::vector<tarn::Event> second;
  // Position 14 holds the unreadable index 114, so the readable part of the second group ends at
  // 13. The file must still be complete for what was read.
  for (std::size_t k = 10; k < 14; ++k)
    second.push_back(*tarn::parse_event(corrections_for(acq).params, *acq.get(indices[k])));
  EXPECT_EQ(read_file(dir / "run (chunk 1).csv"),
            tarn::events_to_csv(second, corrections_for(acq).params));
  EXPECT_FALSE(fs::exists(dir / "run (chunk 2).csv"));
}

TEST(Corrected, TellsEveryKindOfSkipWithItsReason) {
  ScratchDir dir;
  auto acq = make_acquisition(dir / "run", "falkenv3", 3);
  auto corrections = corrections_for(acq);
  // Pedestals for window labels 0 and 1 only: event 2 (label 2) does not fit them.
  corrections.pedestals = tarn::Pedestals{{{{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}}};
  {
    // A second chunk continues the numbering: the three events of chunk 0 are 0 to 2, so the three
    // bytes written here become event 3, too short to be parsed.
    auto writer =
        tarn::WriteChunkFileBuilder().metadata(std::string_view("m")).open(dir / "run", 1);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(tarn::Bytes{1, 2, 3}));
  }
  // Never asks to stop, so the series runs through all four indices.
  struct Collect final : tarn::SeriesObserver {
    std::vector<tarn::SkippedEvent> seen;
    void skipped(const tarn::SkippedEvent& e) override { seen.push_back(e); }
    bool advanced(std::uint64_t) override { return true; }
  } observer;
  // One index for each outcome: good, not fitting the pedestals, not parsable, and past the end.
  const std::uint64_t indices[] = {0, 2, 3, 9};
  tarn::Corrected events(acq, indices, corrections, &observer);
  std::vector<bool> results;
  while (auto next = events.next()) results.push_back(next->has_value());
  // Event 2 comes back as a result without a value, while 3 and 9 are passed over inside next().
  // The observer is told of all three.
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  ASSERT_EQ(observer.seen.size(), 3u);
  EXPECT_EQ(observer.seen[0].index, 2u);
  EXPECT_EQ(std::get<tarn::CorrectionError>(observer.seen[0].reason),
            tarn::CorrectionError::ShapeMismatch);
  EXPECT_EQ(observer.seen[1].index, 3u);
  EXPECT_EQ(std::get<tarn::ParsingError>(observer.seen[1].reason),
            tarn::ParsingError::UnexpectedLength);
  EXPECT_EQ(observer.seen[2].index, 9u);
  EXPECT_EQ(std::get<tarn::AcquisitionError>(observer.seen[2].reason),
            tarn::AcquisitionErrorKind::IndexOutOfBounds);
}

TEST(ParallelScan, KeepsAndSkipsAsOneSeriesInOrder) {
  ScratchDir dir;
  // Enough events for several parts; every 97th stored event cannot be parsed, and some
  // indices lie past the end.
  constexpr int kEvents = 12000;
  tarn::Metadata md(Params("falkenv3", 2, 8, 2), YAML::Node(YAML::NodeType::Map));
  auto acq = tarn::Acquisition::create(dir / "run", md);
  ASSERT_TRUE(acq);
  {
    auto writer =
        tarn::WriteChunkFileBuilder().metadata(std::string_view("m")).open(dir / "run", 0);
    ASSERT_TRUE(writer);
    // Events 5, 102, 199 and so on are broken, 124 of the 12,000. The remainder by 8 keeps the
    // labels within the 8 windows of the parameters.
    for (int i = 0; i < kEvents; ++i)
      ASSERT_TRUE(writer->write(i % 97 == 5 ? tarn::Bytes{1, 2, 3}
                                            : stored_event(static_cast<std::uint16_t>(i % 8))));
  }
  std::vector<std::uint64_t> indices;
  // Fifty indices past the end join the 124 broken events, so 174 are skipped and 11,876 kept.
  for (std::uint64_t i = 0; i < kEvents + 50; ++i) indices.push_back(i);
  auto corrections = corrections_for(*acq);

  struct Collect final : tarn::SeriesObserver {
    std::vector<std::uint64_t> skipped_indices;
    std::uint64_t last_done = 0;
    void skipped(const tarn::SkippedEvent& e) override { skipped_indices.push_back(e.index); }
    bool advanced(std::uint64_t done) override {
      // Progress may jump by more than one here, unlike in the serial export, but it must not go
      // back.
      EXPECT_GE(done, last_done);
      last_done = done;
      return true;
    }
  } observer;
  // Starts as true so that the check below proves that the scan itself sets it to false.
  bool stopped = true;
  // Each part collects into a vector of its own, so the callback appends without a lock.
  auto parts = tarn::scan_in_parallel<std::vector<std::uint64_t>>(
      *acq, indices, corrections, &observer,
      [](std::vector<std::uint64_t>& kept, const Event&, std::uint64_t index) {
        kept.push_back(index);
      },
      &stopped);
  // With a single part the comparison of order below would prove nothing about joining parts.
  EXPECT_GT(parts.size(), 1u);
  EXPECT_FALSE(stopped);
  std::vector<std::uint64_t> kept;
  // Joining the parts in the order returned must give the kept indices in the order of the input.
  for (const auto& p : parts) kept.insert(kept.end(), p.begin(), p.end());

  std::vector<std::uint64_t> expected_kept, expected_skipped;
  // The serial series is the reference. No pedestals are set, so no event can fail its correction,
  // and each index that next() stops at counts as kept.
  tarn::Corrected series(*acq, indices, corrections);
  while (auto next = series.next()) expected_kept.push_back(series.last_index());
  for (std::uint64_t i : indices)
    if (std::find(expected_kept.begin(), expected_kept.end(), i) == expected_kept.end())
      expected_skipped.push_back(i);
  EXPECT_EQ(kept, expected_kept);
  // The skips have to arrive in input order too, although several parts find them.
  EXPECT_EQ(observer.skipped_indices, expected_skipped);
  // The last report covers all 12,050 indices, the skipped ones included.
  EXPECT_EQ(observer.last_done, indices.size());

  // An observer that says stop at once ends every part early.
  struct StopAtOnce final : tarn::SeriesObserver {
    void skipped(const tarn::SkippedEvent&) override {}
    bool advanced(std::uint64_t) override { return false; }
  } stopper;
  // Here a part is just a counter, which is enough to see how many events were read before the
  // stop took effect.
  auto cut = tarn::scan_in_parallel<std::size_t>(
      *acq, indices, corrections, &stopper,
      [](std::size_t& n, const Event&, std::uint64_t) { ++n; }, &stopped);
  EXPECT_TRUE(stopped);
  std::size_t read = 0;
  for (auto n : cut) read += n;
  // Fewer than all, not zero: parts may have read some events before they learn of the stop.
  EXPECT_LT(read, expected_kept.size());
}

}  // namespace
