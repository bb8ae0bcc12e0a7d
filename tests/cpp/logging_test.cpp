// Logging: line layouts, filter, rolling files, background writer, data directory and the
// process-wide installation (done in forked children, since it happens once per process).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/background_writer.h"
#include "logging/filter.h"
#include "logging/layout.h"
#include "logging/log.h"
#include "logging/repeat_limit.h"
#include "logging/retention.h"
#include "logging/rolling_file.h"
#include "logging/setup.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace tarn::log;

// 2026-12-13 01:32:07.123456 UTC.
constexpr sys_days kDay = sys_days{year{2026} / December / 13};
// The instant that the layout tests format. Their expected texts spell it out as
// 2026-12-13T01:32:07.123456Z, so a change here or in kDay has to be made in those strings too.
const Timestamp kTime = kDay + hours{1} + minutes{32} + seconds{7} + microseconds{123456};

// Counts from midnight UTC of kDay, so values past a day are allowed: at(hours{24}) is 00:00 on
// 2026-12-14, which the rollover tests use as the next midnight.
system_clock::time_point at(hours h, minutes m = minutes{0}, seconds s = seconds{0},
                            microseconds us = microseconds{0}) {
  return system_clock::time_point{kDay + h + m + s + us};
}

// A file that is missing or cannot be opened reads as an empty string, with no error.
// wait_for_text depends on that, as it may start polling before the file exists. Binary mode keeps
// the bytes as written for the exact comparisons.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline that ends a text adds no empty line: "a\nb\n" gives two entries. A last line without
// its newline counts as a line as well.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Names of everything directly in `dir`, subdirectories included. Iteration order is unspecified,
// so the names are sorted to let tests compare whole lists. A directory that does not exist makes
// the iterator throw.
std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A directory of its own for one test, deleted with all its content when the object goes out of
// scope, also after a failed ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tarn-logging-XXXXXX").string();
    // mkdtemp replaces the six X's inside `pattern` itself, so the real name can be copied to
    // path_ only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The overloads that take an error code do not throw on file system errors, which matters in a
    // destructor: an exception leaving it would end the whole test program.
    std::error_code ec;
    // Deleting entries needs write and search rights on the directory that holds them, so the
    // owner's rights are put back first. This covers the top directory, not directories inside it.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------------------
// Layouts

TEST(LogLayout, ConsoleAndFileLinesAreByteExact) {
  // Three spans linked by parent pointers: request, then store, then open. The middle one has no
  // fields, so the cases also show that a span without fields gets no braces in a file line.
  const Span request(Level::Info, "tarnserve::web_api", "request",
                     {field("method", "GET"), field("path", "/acq")});
  const Span store(Level::Info, "tarnserve::workers::storage", "store", {}, &request);
  const Span open(Level::Debug, "tarnserve::workers::storage", "open", {field("chunk", 3)}, &store);
  const std::vector<Field> no_fields;
  const std::vector<Field> error_field = {field("error", "there is no connection")};

  struct Case {
    const char* name;
    Level level;
    std::string message;
    std::vector<Field> fields;
    std::vector<const Span*> spans;
    bool details;
    std::string console;
    std::string file;
  };
  // Each case gives the same record in both layouts. The console names thread and source position
  // when details are on, joins the span names and puts span fields after the event's own fields.
  // The file line has the target in every case and keeps each span's fields in braces behind its
  // name.
  const std::vector<Case> cases = {
      {"no span, details",
       Level::Info,
       "Running server on 127.0.0.1:7878",
       no_fields,
       {},
       true,
       "2026-12-13T01:32:07.123456Z  INFO ThreadId(02) src/web_api/mod.cpp:94: Running server on "
       "127.0.0.1:7878\n",
       "2026-12-13T01:32:07.123456Z  INFO tarnserve::web_api: Running server on 127.0.0.1:7878\n"},
      {"no span, no details, field",
       Level::Error,
       "Stop failed",
       error_field,
       {},
       false,
       "2026-12-13T01:32:07.123456Z ERROR Stop failed error=there is no connection\n",
       "2026-12-13T01:32:07.123456Z ERROR tarnserve::web_api: Stop failed error=there is no "
       "connection\n"},
      {"span without fields",
       Level::Warn,
       "Slow",
       no_fields,
       {&store},
       false,
       "2026-12-13T01:32:07.123456Z  WARN store: Slow\n",
       "2026-12-13T01:32:07.123456Z  WARN store: tarnserve::web_api: Slow\n"},
      {"nested spans with fields, details",
       Level::Debug,
       "Opened",
       error_field,
       {&request, &store, &open},
       true,
       "2026-12-13T01:32:07.123456Z DEBUG ThreadId(02) request:store:open: src/web_api/mod.cpp:94: "
       "Opened error=there is no connection method=GET path=/acq chunk=3\n",
       "2026-12-13T01:32:07.123456Z DEBUG request{method=GET path=/acq}:store:open{chunk=3}: "
       "tarnserve::web_api: Opened error=there is no connection\n"},
      {"fields without message",
       Level::Trace,
       "",
       error_field,
       {&open},
       false,
       "2026-12-13T01:32:07.123456Z TRACE open: error=there is no connection chunk=3\n",
       "2026-12-13T01:32:07.123456Z TRACE open{chunk=3}: tarnserve::web_api: error=there is no "
       "connection\n"},
  };
  for (const Case& c : cases) {
    Record r;
    r.level = c.level;
    r.target = "tarnserve::web_api";
    r.message = c.message;
    r.fields = c.fields;
    r.spans = c.spans;
    r.file = "src/web_api/mod.cpp";
    r.line = 94;
    r.thread_id = 2;
    r.time = kTime;
    // The details flag goes to the console layout alone; the file layout has no such switch, hence
    // one expected file text per case.
    EXPECT_EQ(format_console_line(r, c.details), c.console) << c.name;
    EXPECT_EQ(format_file_line(r), c.file) << c.name;
  }
}

TEST(LogLayout, TimestampsAndLevels) {
  EXPECT_EQ(format_timestamp(std::nullopt), "<unknown time>");
  EXPECT_EQ(format_timestamp(kTime), "2026-12-13T01:32:07.123456Z");
  EXPECT_EQ(format_timestamp(Timestamp{}), "1970-01-01T00:00:00.000000Z");
  // One microsecond before the epoch must borrow from the day: the fraction becomes .999999 and
  // the date 1969-12-31. Rounding toward zero would give a wrong second or a negative fraction.
  EXPECT_EQ(format_timestamp(Timestamp{microseconds{-1}}), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_timestamp(sys_days{year{2024} / February / 29} + hours{23} + minutes{59}),
            "2024-02-29T23:59:00.000000Z");
  // A year past 9999 gets a plus sign and as many digits as it needs. LogFileNames accepts the
  // same form in file names.
  EXPECT_EQ(format_timestamp(sys_days{year{10000} / January / 1}), "+10000-01-01T00:00:00.000000Z");

  EXPECT_EQ(level_text(Level::Trace), "TRACE");
  EXPECT_EQ(level_text(Level::Debug), "DEBUG");
  // Four-letter levels are padded on the left to five characters, so what follows the level starts
  // in the same column for each level.
  EXPECT_EQ(level_text(Level::Info), " INFO");
  EXPECT_EQ(level_text(Level::Warn), " WARN");
  EXPECT_EQ(level_text(Level::Error), "ERROR");

  // The unknown-time text stands in for the timestamp in a whole line.
  Record r;
  // r.time is left unset here, which is what leads to the unknown-time text.
  r.level = Level::Info;
  r.target = "tarnserve";
  r.message = "hi";
  EXPECT_EQ(format_file_line(r), "<unknown time>  INFO tarnserve: hi\n");
}

TEST(LogLayout, LongTextsAreCutOnACharacterBoundary) {
  // Characters of two, three and four bytes in UTF-8, written as bytes because the limits below
  // count bytes and not characters.
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const std::string clef = "\xF0\x9D\x84\x9E";
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // When the limit falls inside a character, the cut moves back to where that character starts,
  // and the count covers all bytes left out. "abcd", a two-byte character and "x" make 7 bytes;
  // limit 5 splits the character, so 4 are kept and 3 reported. A UTF-8 character has at most
  // three bytes after its first, so the cut goes back three at most: ten stray bytes with limit 6
  // keep 3 and report 7.
  const std::vector<Case> cases = {
      {"short", "abc", 5, "abc"},
      {"at the limit", "abcde", 5, "abcde"},
      {"one over", "abcdef", 5, "abcde\u2026(1 more bytes)"},
      {"two-byte character across the limit", "abcd" + e_acute + "x", 5,
       "abcd\u2026(3 more bytes)"},
      {"two-byte character ending at the limit", "abc" + e_acute + "x", 5,
       "abc" + e_acute + "\u2026(1 more bytes)"},
      {"three-byte character across the limit", "ab" + euro + "x", 4, "ab\u2026(4 more bytes)"},
      {"four-byte character across the limit", "a" + clef + "b", 4, "a\u2026(5 more bytes)"},
      {"not UTF-8: at most three bytes are given back", std::string(10, '\x80'), 6,
       std::string(3, '\x80') + "\u2026(7 more bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_text(c.text, c.limit), c.expected) << c.name;

  // One record with an oversized message, field and span field: both layouts cut all three.
  const Span request(Level::Info, "tarnserve::web_api", "write",
                     {field("payload", std::string(3000, 's'))});
  const std::vector<const Span*> spans = {&request};
  const std::vector<Field> fields = {field("f", std::string(5000, 'v'))};
  // The sizes are picked so that each text is over its limit, and the counts in the expected texts
  // fix those limits: 10000 - 5904 is 4096 bytes for a message, 5000 - 3976 and 3000 - 1976 are
  // both 1024 for a field. Changing max_message_bytes or max_field_bytes means changing these
  // counts.
  const std::string message(10000, 'm');
  Record r;
  r.level = Level::Error;
  r.target = "tarnserve::web_api";
  r.message = message;
  r.fields = fields;
  r.spans = spans;
  r.time = kTime;
  const std::string cut_message = std::string(max_message_bytes, 'm') + "\u2026(5904 more bytes)";
  // The limit applies to the value: the name and the equals sign come on top of it.
  const std::string cut_field =
      "f=" + std::string(max_field_bytes, 'v') + "\u2026(3976 more bytes)";
  const std::string cut_span =
      "payload=" + std::string(max_field_bytes, 's') + "\u2026(1976 more bytes)";
  // The span field is cut the same way in both layouts, though the console puts it at the end and
  // the file line in braces after the span name.
  EXPECT_EQ(format_console_line(r, false),
            "2026-12-13T01:32:07.123456Z ERROR write: " + cut_message + " " + cut_field + " " +
                cut_span + "\n");
  EXPECT_EQ(format_file_line(r), "2026-12-13T01:32:07.123456Z ERROR write{" + cut_span +
                                     "}: tarnserve::web_api: " + cut_message + " " + cut_field +
                                     "\n");
}

// ---------------------------------------------------------------------------------------
// Repeat limit

TEST(RepeatLimit, BurstPerWindowThenOneReport) {
  // One lane sees all steps in order, so each row depends on the rows before it and cannot be
  // moved or removed alone.
  RepeatLane lane;
  constexpr std::uint64_t kWindow = 1000;
  constexpr std::uint32_t kBurst = 3;
  struct Step {
    std::uint64_t now;
    bool write;
    std::uint64_t suppressed_before;
    bool first_suppressed;
  };
  // With a burst of 3, the records at 5000, 5100 and 5999 are written. The four after them (5999,
  // 5500, 5001, 4999) are refused, and the record at 6000 reports these 4. In its window 6000 to
  // 6002 are written and 6003 is refused, so 9000 reports 1.
  const std::vector<Step> steps = {
      {5000, true, 0, false},
      {5100, true, 0, false},
      {5999, true, 0, false},
      {5999, false, 0, true},  // the first record past the burst hands the site over
      {5500, false, 0, false},
      {5001, false, 0, false},
      {4999, false, 0, false},  // a thread whose clock reading is stale counts in the newer window
      {6000, true, 4, false},   // the next window's first record carries the report
      {6001, true, 0, false},
      {6002, true, 0, false},
      {6003, false, 0, true},
      {9000, true, 1, false},  // quiet windows in between change nothing
      {9001, true, 0, false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const RepeatLane::Admission a = lane.admit(s.now, kWindow, kBurst);
    EXPECT_EQ(a.write, s.write) << "step " << i;
    EXPECT_EQ(a.suppressed_before, s.suppressed_before) << "step " << i;
    EXPECT_EQ(a.first_suppressed, s.first_suppressed) << "step " << i;
  }
  // The report at 9000 took the last count with it and nothing was refused since, so a report must
  // also clear what it reports.
  EXPECT_EQ(lane.take_suppressed(), 0u);
}

TEST(RepeatLimit, ConcurrentRecordsKeepTheBoundAndTheCount) {
  RepeatLane lane;
  constexpr std::uint64_t kWindow = 1'000'000;
  constexpr std::uint32_t kBurst = 50;
  constexpr int kThreads = 4, kRecords = 5000;
  // Totals over all threads: records let through, calls told that they were the first to be
  // refused, and refused records reported by a later admission.
  std::atomic<int> written{0}, handed_over{0}, reported{0};
  {
    // The inner block ends the life of the jthreads, which joins them. The totals are final when
    // they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRecords; ++i) {
          // `i` stays below 5000 and the window is 1,000,000 long, so all calls fall into one
          // window while the threads present their times in mixed order.
          const auto a =
              lane.admit(7 * kWindow + static_cast<std::uint64_t>(i) % kWindow, kWindow, kBurst);
          written += a.write;
          handed_over += a.first_suppressed;
          reported += static_cast<int>(a.suppressed_before);
        }
      });
    }
  }
  EXPECT_EQ(written.load(), static_cast<int>(kBurst));
  // Thousands of calls are refused at about the same time, yet exactly one may be told that it was
  // the first; otherwise the same site would be handed over twice.
  EXPECT_EQ(handed_over.load(), 1);
  EXPECT_EQ(reported.load(), 0);
  // The first call of the next window gets the full count: 4 * 5000 = 20000 calls less 50 written
  // leaves 19950. A lost or doubled update among the threads would show here.
  const auto next = lane.admit(8 * kWindow, kWindow, kBurst);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.suppressed_before, static_cast<std::uint64_t>(kThreads * kRecords - kBurst));
}

TEST(RepeatLimit, OneStatementKeepsItsOperationsApartUpToItsLanes) {
  EXPECT_EQ(repeat_key("tarnserve::web_api", "create"), repeat_key("tarnserve::web_api", "create"));
  EXPECT_NE(repeat_key("tarnserve::web_api", "create"), repeat_key("tarnserve::web_api", "delete"));
  // Both pairs join to "abc", so the key has to take in where the target ends and the operation
  // begins.
  EXPECT_NE(repeat_key("ab", "c"), repeat_key("a", "bc"));

  // constinit makes the build fail if a CallSite cannot be initialised at compile time. A static
  // one then needs no run-time setup before its first use.
  static constinit CallSite site(Level::Error, std::source_location::current());
  std::vector<std::uint64_t> keys;
  // The list has to be longer than CallSite::lanes for the last check: the first keys take a lane
  // each and keys[4] is meant to come too late for one. If the number of lanes grows, this list
  // has to grow with it.
  for (const char* op : {"create", "delete", "set_output", "show", "move"}) {
    keys.push_back(repeat_key("tarnserve::web_api::acquisition", op));
  }
  std::vector<RepeatLane*> lanes;
  for (std::size_t i = 0; i < CallSite::lanes; ++i) lanes.push_back(&site.lane(keys[i]));
  // Sorting the addresses puts equal ones side by side, as std::unique needs, and also allows the
  // binary search below.
  std::sort(lanes.begin(), lanes.end());
  EXPECT_EQ(std::unique(lanes.begin(), lanes.end()), lanes.end()) << "a lane per key";
  // Asking again with a known key gives the same lane, so an operation keeps its count from one
  // record to the next.
  EXPECT_EQ(&site.lane(keys[0]), &site.lane(keys[0]));
  EXPECT_TRUE(std::binary_search(lanes.begin(), lanes.end(), &site.lane(keys[4])))
      << "a key past the lanes shares one";

  // A flood of one operation leaves the budget of another untouched.
  for (std::uint32_t i = 0; i < 10; ++i) site.lane(keys[0]).admit(5000, 1000, 3);
  // The ten calls before used up the burst of 3 at time 5000, so one more at the same time is
  // refused. The lane of keys[1] has seen no record and still has its whole burst.
  EXPECT_FALSE(site.lane(keys[0]).admit(5000, 1000, 3).write);
  EXPECT_TRUE(site.lane(keys[1]).admit(5000, 1000, 3).write);
}

// ---------------------------------------------------------------------------------------
// Filter

TEST(LogFilter, DirectiveTable) {
  struct Case {
    std::string directive;
    Level level;
    std::string target;
    bool admitted;
  };
  // A target matches a directive if it is equal to it or goes on with "::", so tarnserve covers
  // tarnserve::x but not tarnservex. Level names may be in upper case. An empty directive or an
  // unknown level name admits nothing, not even errors.
  const std::vector<Case> cases = {
      {"tarnserve=debug", Level::Debug, "tarnserve", true},
      {"tarnserve=debug", Level::Error, "tarnserve::workers::packager", true},
      {"tarnserve=debug", Level::Info, "tarnserve::x", true},
      {"tarnserve=debug", Level::Trace, "tarnserve", false},
      {"tarnserve=debug", Level::Trace, "tarnserve::x", false},
      {"tarnserve=debug", Level::Error, "tarnstore", false},
      {"tarnserve=debug", Level::Error, "tarnstore::acquisition::chunk", false},
      {"tarnserve=debug", Level::Error, "tarnservex", false},
      {"tarnserve=debug", Level::Error, "boost::asio", false},
      {"tarnserve=debug", Level::Error, "", false},
      {"tarnserve=info", Level::Debug, "tarnserve::x", false},
      {"tarnserve=info", Level::Info, "tarnserve::x", true},
      {"tarnserve=info", Level::Warn, "tarnserve", true},
      {"tarnserve=INFO", Level::Info, "tarnserve", true},
      {"", Level::Error, "tarnserve", false},
      {"tarnserve=loud", Level::Error, "tarnserve", false},
      // The most specific target decides.
      {"warn,tarnserve=debug", Level::Debug, "tarnserve::x", true},
      {"warn,tarnserve=debug", Level::Info, "tarnstore", false},
      {"warn,tarnserve=debug", Level::Warn, "tarnstore", true},
      {"tarnserve=debug,tarnserve::web_api=error", Level::Warn, "tarnserve::web_api", false},
      {"tarnserve=debug,tarnserve::web_api=error", Level::Warn, "tarnserve::workers", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Filter::parse(c.directive).admits(c.level, c.target), c.admitted)
        << c.directive << " " << level_text(c.level) << " " << c.target;
  }
  // The most detailed level that some directive lets through: "warn,tarnserve=info" gives Info,
  // although targets outside tarnserve stop at Warn. Without a usable directive there is no such
  // level.
  EXPECT_EQ(Filter::parse("tarnserve=debug").most_verbose(), Level::Debug);
  EXPECT_EQ(Filter::parse("warn,tarnserve=info").most_verbose(), Level::Info);
  EXPECT_EQ(Filter::parse("").most_verbose(), std::nullopt);
}

TEST(LogFilter, NothingPassesBeforeInstall) {
  // This process never installs a logger (installation tests run in children).
  EXPECT_FALSE(enabled(Level::Error, "tarnserve"));
  const Span span(Level::Error, "tarnserve", "op");
  EXPECT_FALSE(span.enabled());
  // The lambda counts how often it runs. The macro has to test the level and target before it
  // evaluates its field arguments; if it built them first, `built` would be 1.
  int built = 0;
  auto count = [&] { return field("n", ++built); };
  TARN_ERROR("tarnserve", &span, "dropped", count());
  EXPECT_EQ(built, 0) << "fields of a disabled event must not be built";
}

// ---------------------------------------------------------------------------------------
// Rolling files

TEST(RollingFile, NamesAndPeriodBoundaries) {
  // The name is the prefix, a dot and the UTC start of the period. Hourly names end in the hour,
  // daily names stop at the date.
  EXPECT_EQ(log_file_name("proc 4242", at(hours{1}, minutes{32}), Rotation::Hourly),
            "proc 4242.2026-12-13-01");
  EXPECT_EQ(log_file_name("proc 4242", at(hours{1}, minutes{32}), Rotation::Daily),
            "proc 4242.2026-12-13");
  EXPECT_EQ(period_stamp(at(hours{23}, minutes{59}), Rotation::Hourly), "2026-12-13-23");

  struct Case {
    system_clock::time_point t;
    Rotation rotation;
    system_clock::time_point next;
  };
  const sys_days new_year = sys_days{year{2027} / January / 1};
  // The next start is strictly later than the given time: 01:59:59.999999 leads to 02:00, but
  // 02:00 itself leads to 03:00. The same holds for midnight in daily rotation, and the last
  // minute of a year must carry over into the next.
  const std::vector<Case> cases = {
      {at(hours{1}, minutes{32}, seconds{7}), Rotation::Hourly, at(hours{2})},
      {at(hours{1}, minutes{59}, seconds{59}, microseconds{999999}), Rotation::Hourly,
       at(hours{2})},
      {at(hours{2}), Rotation::Hourly, at(hours{3})},
      {at(hours{1}, minutes{32}), Rotation::Daily, at(hours{24})},
      {at(hours{0}), Rotation::Daily, at(hours{24})},
      {system_clock::time_point{new_year - minutes{1}}, Rotation::Hourly,
       system_clock::time_point{new_year}},
      {system_clock::time_point{new_year - minutes{1}}, Rotation::Daily,
       system_clock::time_point{new_year}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_period_start(c.t, c.rotation), c.next)
        << period_stamp(c.t, Rotation::Hourly) << (c.rotation == Rotation::Daily ? " daily" : "");
  }
}

TEST(RollingFile, HourlyRolloverCreatesDirectoryAndAppends) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b" / "logs";  // missing: created on first open
  // The writer gets its time from a lambda that refers to `now`, so assigning to this variable
  // moves the writer's clock without waiting.
  system_clock::time_point now = at(hours{1}, minutes{32}, seconds{7});
  {
    auto writer = RollingFileWriter::open(dir, "proc 4242", Rotation::Hourly, [&] { return now; });
    ASSERT_TRUE(writer) << writer.error().message();
    EXPECT_EQ(writer->current_path(), dir / "proc 4242.2026-12-13-01");
    writer->write_line("one\n");
    now = at(hours{1}, minutes{59}, seconds{59}, microseconds{999999});
    writer->write_line("two\n");
    // Exactly 02:00 already belongs to the new period: "three" must go to the 02 file, while
    // "two", a microsecond earlier, still goes to the 01 file.
    now = at(hours{2});
    writer->write_line("three\n");
    EXPECT_EQ(writer->current_path(), dir / "proc 4242.2026-12-13-02");
  }
  // A writer of the same process name and period continues the existing file.
  now = at(hours{2}, minutes{10});
  {
    // The first writer is closed by now. Opening the same name again must append, or "three" would
    // be lost from the 02 file.
    auto again = RollingFileWriter::open(dir, "proc 4242", Rotation::Hourly, [&] { return now; });
    ASSERT_TRUE(again);
    again->write_line("four\n");
  }
  EXPECT_EQ(file_names(dir),
            (std::vector<std::string>{"proc 4242.2026-12-13-01", "proc 4242.2026-12-13-02"}));
  EXPECT_EQ(read_file(dir / "proc 4242.2026-12-13-01"), "one\ntwo\n");
  EXPECT_EQ(read_file(dir / "proc 4242.2026-12-13-02"), "three\nfour\n");
}

TEST(RollingFile, DailyRolloverAtUtcMidnight) {
  TempDir tmp;
  system_clock::time_point now = at(hours{23}, minutes{59}, seconds{59});
  auto writer = RollingFileWriter::open(tmp.path(), "proc 7", Rotation::Daily, [&] { return now; });
  ASSERT_TRUE(writer);
  writer->write_line("late\n");
  // One microsecond past midnight, so the date in the name changes to the 14th.
  now = at(hours{24}, minutes{0}, seconds{0}, microseconds{1});
  writer->write_line("early\n");
  // The writer is still open while both files are read, so a line has to reach its file during
  // write_line and may not wait in a buffer until closing.
  EXPECT_EQ(read_file(tmp.path() / "proc 7.2026-12-13"), "late\n");
  EXPECT_EQ(read_file(tmp.path() / "proc 7.2026-12-14"), "early\n");
}

TEST(RollingFile, FailedRollKeepsWritingToOldFile) {
  TempDir tmp;
  // A directory where the 02 file should go makes that period's file impossible to open.
  fs::create_directory(tmp.path() / "proc 9.2026-12-13-02");
  system_clock::time_point now = at(hours{1}, minutes{30});
  auto writer =
      RollingFileWriter::open(tmp.path(), "proc 9", Rotation::Hourly, [&] { return now; });
  ASSERT_TRUE(writer);
  writer->write_line("a\n");

  // Captured around both writes of the failed period, "b" and "c". The expected text holds the
  // message once, so the second write must not try and complain again.
  testing::internal::CaptureStderr();
  now = at(hours{2});
  writer->write_line("b\n");
  now = at(hours{2}, minutes{30});
  writer->write_line("c\n");
  const std::string err = testing::internal::GetCapturedStderr();
  // Opening a directory for writing fails with EISDIR; the message text is taken from the system
  // so that the test does not depend on its wording.
  EXPECT_EQ(err, "Couldn't create writer for logs: " +
                     std::error_code(EISDIR, std::system_category()).message() + "\n");

  // A new period brings a new attempt, which works as nothing is in the way of the 03 file. "b"
  // and "c" stay in the 01 file and are not moved.
  now = at(hours{3});
  writer->write_line("d\n");
  EXPECT_EQ(read_file(tmp.path() / "proc 9.2026-12-13-01"), "a\nb\nc\n");
  EXPECT_EQ(read_file(tmp.path() / "proc 9.2026-12-13-03"), "d\n");
}

TEST(RollingFile, OpenFailsWhenDirectoryCannotBeCreated) {
  TempDir tmp;
  // A plain file where a parent directory is needed: nothing can be created below it, whatever
  // rights the user has, so the test also holds for root.
  std::ofstream(tmp.path() / "plain").put('x');
  auto writer = RollingFileWriter::open(tmp.path() / "plain" / "logs", "proc 1", Rotation::Hourly);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), std::errc::not_a_directory) << writer.error().message();
}

TEST(RollingFile, SwitchingToANewFileAppliesRetention) {
  TempDir tmp;
  system_clock::time_point now = at(hours{1}, minutes{30});
  const fs::path stale = tmp.path() / "proc 8.2026-12-01-00";
  const fs::path recent = tmp.path() / "proc 8.2026-12-13-00";
  // `stale` is 12 days old and so over the limit of 7 days set below; `recent` is an hour old and
  // within it.
  for (const auto& [path, age] : {std::pair{stale, hours{24 * 12}}, std::pair{recent, hours{1}}}) {
    std::ofstream(path) << "old\n";
    // File times use their own clock, so the system time has to be converted with from_sys before
    // it is set.
    fs::last_write_time(path, file_clock::from_sys(now - age));
  }
  // The 0 in the retention turns the size limit off, so that only age decides here.
  auto writer = RollingFileWriter::open(
      tmp.path(), "proc 8", Rotation::Hourly, [&] { return now; }, LogRetention{hours{24 * 7}, 0});
  ASSERT_TRUE(writer);
  writer->write_line("a\n");
  EXPECT_TRUE(fs::exists(stale)) << "opening and writing within a period delete nothing";
  // The write at 02:00 opens the 02 file, and this switch is what triggers the deletion of the
  // 12-day-old file.
  now = at(hours{2});
  writer->write_line("b\n");
  EXPECT_EQ(file_names(tmp.path()),
            (std::vector<std::string>{"proc 8.2026-12-13-00", "proc 8.2026-12-13-01",
                                      "proc 8.2026-12-13-02"}));
}

// ---------------------------------------------------------------------------------------
// Background writer

// Records lines; the first write waits until the test releases it, to stand for a stuck disk.
class StuckSink : public LineSink {
 public:
  // Lives outside the sink because the writer owns the sink and destroys it, while the test still
  // reads `lines` afterwards. The mutex guards all the other members while the writer thread runs.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::vector<std::string> lines;
  };
  explicit StuckSink(State& s) : s_(s) {}
  // Runs on the writer's thread. The line is recorded before the wait, so the test can see "first"
  // in `lines` while the sink is stuck. Once `released` is set the wait returns at once, and later
  // lines pass straight through.
  void write_line(std::string_view line) override {
    std::unique_lock lock(s_.mutex);
    s_.lines.emplace_back(line);
    s_.entered = true;
    s_.changed.notify_all();
    // Waiting gives up the mutex, which lets the test look at the state and set `released` while
    // this call is blocked.
    s_.changed.wait(lock, [&] { return s_.released; });
  }

 private:
  State& s_;
};

TEST(BackgroundWriter, FullQueueDropsLinesWithoutWaitingForTheSink) {
  // Fixes the default capacity, which the writer below uses as it is given no other.
  ASSERT_EQ(BackgroundWriter::default_capacity, 128'000u);
  StuckSink::State state;
  {
    BackgroundWriter writer(std::make_unique<StuckSink>(state));
    ASSERT_TRUE(writer.push("first"));
    {
      std::unique_lock lock(state.mutex);
      // "first" has to be out of the queue and in the sink before the flood starts. If it still
      // took up a place, one line fewer would be accepted and the exact count below would fail.
      ASSERT_TRUE(state.changed.wait_for(lock, seconds{10}, [&] { return state.entered; }));
    }
    // The sink is stuck in "first"; the queue takes exactly its capacity, then drops.
    std::size_t accepted = 0;
    // 128050 lines are offered while nothing is taken out, so 128000 fit and the last 50 are
    // refused. That the loop ends at all shows that push does not wait for the sink.
    for (std::size_t i = 0; i < BackgroundWriter::default_capacity + 50; ++i) {
      if (writer.push(std::to_string(i))) ++accepted;
    }
    EXPECT_EQ(accepted, BackgroundWriter::default_capacity);
    {
      std::lock_guard lock(state.mutex);
      EXPECT_EQ(state.lines.size(), 1u);
      // Must happen before the block ends: the writer's destructor waits for its thread, which
      // would otherwise stay in the sink for ever.
      state.released = true;
    }
    state.changed.notify_all();
  }  // destruction writes what is queued, then joins
  // "first" plus the 128000 queued lines. The writer's thread has been joined, so the state can be
  // read without the lock.
  ASSERT_EQ(state.lines.size(), BackgroundWriter::default_capacity + 1);
  EXPECT_EQ(state.lines.front(), "first");
  // Entry 0 is "first", so number i stands at i + 1. A full queue refuses new lines and keeps the
  // old ones, so the numbers run from 0 without a gap. The loop stops at the first mismatch, as
  // one shift would make every later line fail too.
  for (std::size_t i = 0; i < BackgroundWriter::default_capacity; ++i) {
    if (state.lines[i + 1] != std::to_string(i)) {
      ADD_FAILURE() << "line " << i + 1 << " out of order: " << state.lines[i + 1];
      break;
    }
  }
}

TEST(BackgroundWriter, ManyThreadsKeepEachThreadsOrder) {
  StuckSink::State state;
  // Released from the start, so this sink never blocks.
  state.released = true;
  constexpr int kThreads = 4, kLines = 2000;
  {
    BackgroundWriter writer(std::make_unique<StuckSink>(state));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        // 4 * 2000 = 8000 lines are far below the default capacity, so no push is refused and the
        // exact total can be checked.
        for (int i = 0; i < kLines; ++i) writer.push(fmt::format("{} {}", t, i));
      });
    }
    for (auto& th : threads) th.join();
  }
  ASSERT_EQ(state.lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // The next number expected from each thread. Lines of different threads may mix in any way, but
  // within one thread the numbers must go up by one.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : state.lines) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

TEST(BackgroundWriter, MaintenanceRunsOnceOnTheWriterThread) {
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::thread::id> maintained_on;
  } state;
  // Notes the thread that each maintain call runs on, so both the number of calls and their thread
  // can be checked.
  struct Sink : LineSink {
    explicit Sink(State& s) : s(s) {}
    void write_line(std::string_view line) override {
      std::lock_guard lock(s.mutex);
      s.lines.emplace_back(line);
    }
    void maintain() override {
      std::lock_guard lock(s.mutex);
      s.maintained_on.push_back(std::this_thread::get_id());
    }
    State& s;
  };
  {
    BackgroundWriter writer(std::make_unique<Sink>(state));
    writer.push("a");
    // Asked for between two lines. The test requires both lines and a single run, but not a
    // particular order between the run and the lines.
    writer.request_maintenance();
    writer.push("b");
  }
  EXPECT_EQ(state.lines, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(state.maintained_on.size(), 1u);
  // Maintenance may take long, as deleting files does, so it must not run on the thread that asked
  // for it.
  EXPECT_NE(state.maintained_on[0], std::this_thread::get_id());
}

// ---------------------------------------------------------------------------------------
// Retention

TEST(LogRetention, LogFileNames) {
  for (const char* name :
       {"proc 4242.2026-12-13-01", "proc 1.2026-12-13", "proc 7.+10000-01-01-00"}) {
    EXPECT_TRUE(is_log_file_name(name)) << name;
  }
  // Each name misses the pattern in one point, such as a suffix, no process number, a month or
  // hour of one digit, a capital letter, or a signed year that is too short. Retention deletes by
  // this check, so a name accepted by mistake could cost a user a file.
  for (const char* name :
       {"proc 4242.2026-12-13-01.gz", "proc .2026-12-13", "proc x.2026-12-13", "proc 42.2026-1-13",
        "proc 42.2026-12-13-1", "proc 42.2026-12-13-011", "Proc 42.2026-12-13",
        "proc 42 2026-12-13", "proc 42.+999-01-01", "notes.txt", ""}) {
    EXPECT_FALSE(is_log_file_name(name)) << name;
  }
}

TEST(LogRetention, SizeLimitSparesFilesThatAnotherServerMayBeWriting) {
  const system_clock::time_point now = at(hours{1});
  TempDir tmp;
  struct File {
    const char* name;
    std::chrono::minutes age;
  };
  // Three files of 1000 bytes against a limit of 100. Only the one last written 120 minutes ago
  // goes: the one of 20 minutes ago may still be in use by another process, and proc 9 is the
  // current file. The directory therefore stays over its limit.
  for (const File& f : {File{"proc 1.2026-12-12-23", std::chrono::minutes{120}},
                        File{"proc 2.2026-12-13-00", std::chrono::minutes{20}},
                        File{"proc 9.2026-12-13-01", std::chrono::minutes{0}}}) {
    std::ofstream(tmp.path() / f.name) << std::string(1000, 'x');
    fs::last_write_time(tmp.path() / f.name, file_clock::from_sys(now - f.age));
  }
  apply_retention(tmp.path(), LogRetention{hours{0}, 100}, tmp.path() / "proc 9.2026-12-13-01",
                  now);
  EXPECT_EQ(file_names(tmp.path()),
            (std::vector<std::string>{"proc 2.2026-12-13-00", "proc 9.2026-12-13-01"}));
}

TEST(LogRetention, AgeThenSizeOldestFirstSparingTheCurrentFile) {
  const system_clock::time_point now = at(hours{1});
  struct File {
    std::string name;
    hours age;
    std::size_t bytes;
  };
  // Log files of several processes, oldest first, 1500 bytes in all.
  const std::vector<File> logs = {
      {"proc 1.2026-11-01-00", hours{24 * 40}, 100}, {"proc 2.2026-12-10-05", hours{24 * 3}, 300},
      {"proc 1.2026-12-12-00", hours{25}, 200},      {"proc 3.2026-12-13", hours{2}, 400},
      {"proc 9.2026-12-13-01", hours{0}, 500},
  };
  struct Case {
    const char* name;
    LogRetention retention;
    std::string current;
    std::vector<std::string> deleted;
  };
  // Age is applied first, then size, oldest file first, until the total is at most the limit. With
  // 1200, 1500 bytes lose 100 and 300 and stop at 1100. With 30 days and 900, age takes 100, then
  // 300 and 200 go, and 900 is low enough. A limit of 0 means no limit, and the current file is
  // spared even when it is the oldest or too large alone.
  const std::vector<Case> cases = {
      {"defaults", LogRetention{}, "proc 9.2026-12-13-01", {"proc 1.2026-11-01-00"}},
      {"no limits", LogRetention{hours{0}, 0}, "proc 9.2026-12-13-01", {}},
      {"age",
       LogRetention{hours{24}, 0},
       "proc 9.2026-12-13-01",
       {"proc 1.2026-11-01-00", "proc 2.2026-12-10-05", "proc 1.2026-12-12-00"}},
      {"size: oldest first until at most the limit",
       LogRetention{hours{0}, 1200},
       "proc 9.2026-12-13-01",
       {"proc 1.2026-11-01-00", "proc 2.2026-12-10-05"}},
      {"age, then size over what is left",
       LogRetention{hours{24 * 30}, 900},
       "proc 9.2026-12-13-01",
       {"proc 1.2026-11-01-00", "proc 2.2026-12-10-05", "proc 1.2026-12-12-00"}},
      {"the current file alone is over the limit",
       LogRetention{hours{0}, 100},
       "proc 9.2026-12-13-01",
       {"proc 1.2026-11-01-00", "proc 2.2026-12-10-05", "proc 1.2026-12-12-00",
        "proc 3.2026-12-13"}},
      {"the current file is never too old",
       LogRetention{hours{24}, 0},
       "proc 1.2026-11-01-00",
       {"proc 2.2026-12-10-05", "proc 1.2026-12-12-00"}},
  };
  for (const Case& c : cases) {
    // A new directory for each case, as the case before has deleted files from its own.
    TempDir tmp;
    for (const File& f : logs) {
      std::ofstream(tmp.path() / f.name) << std::string(f.bytes, 'x');
      fs::last_write_time(tmp.path() / f.name, file_clock::from_sys(now - f.age));
    }
    // Not log files: never touched, however old or large.
    std::ofstream(tmp.path() / "notes.txt") << std::string(5000, 'x');
    // A directory whose name looks like a log file: the name is not enough, it also has to be a
    // file.
    fs::create_directory(tmp.path() / "proc 5.2020-01-01-00");
    for (const char* other : {"notes.txt", "proc 5.2020-01-01-00"}) {
      fs::last_write_time(tmp.path() / other, file_clock::from_sys(now - hours{24 * 400}));
    }

    const RetentionOutcome outcome =
        apply_retention(tmp.path(), c.retention, tmp.path() / c.current, now);

    // The expected listing is worked out from the case: the two bystanders plus each log that is
    // not in `deleted`. The sizes of the others add up to the byte count that the outcome must
    // report.
    std::vector<std::string> expected = {"notes.txt", "proc 5.2020-01-01-00"};
    std::uint64_t deleted_bytes = 0;
    for (const File& f : logs) {
      if (std::find(c.deleted.begin(), c.deleted.end(), f.name) == c.deleted.end()) {
        expected.push_back(f.name);
      } else {
        deleted_bytes += f.bytes;
      }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(file_names(tmp.path()), expected) << c.name;
    EXPECT_EQ(outcome.deleted_files, c.deleted.size()) << c.name;
    EXPECT_EQ(outcome.deleted_bytes, deleted_bytes) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Data directory

TEST(LogSetup, DataDirectoryTable) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> user_db;
    std::optional<fs::path> expected;
  };
  // The order of choice is an absolute XDG_DATA_HOME, then a HOME that is not empty, then the home
  // from the user database. The last two get "/.local/share" appended. If none of them serves,
  // there is no directory.
  const std::vector<Case> cases = {
      {"absolute XDG", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/home/db", "/x/data"},
      {"relative XDG ignored",
       {{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}},
       "/home/db",
       "/home/u/.local/share"},
      {"empty XDG ignored",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       std::nullopt,
       "/home/u/.local/share"},
      {"HOME", {{"HOME", "/home/u"}}, "/home/db", "/home/u/.local/share"},
      {"empty HOME: user database", {{"HOME", ""}}, "/home/db", "/home/db/.local/share"},
      {"no HOME: user database", {}, "/home/db", "/home/db/.local/share"},
      {"nothing", {{"XDG_DATA_HOME", "rel"}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // An unset variable gives nullopt and an empty one an empty string, so the function under test
    // can tell them apart. A map takes the place of the real environment, which stays unchanged.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(user_data_directory(env, [&] { return c.user_db; }), c.expected) << c.name;
  }
  EXPECT_EQ(message(SetupError::AlreadyInstalled), "failed to set global default subscriber");
  EXPECT_EQ(message(SetupError::LogDirectory), "failed to create log directory");
  EXPECT_EQ(message(SetupError::NoDefaultDirectory), "could not determine default directory");
  EXPECT_EQ(level_directive(true), "tarnserve=debug");
  EXPECT_EQ(level_directive(false), "tarnserve=info");
}

// ---------------------------------------------------------------------------------------
// Process-wide installation, each in its own forked child

#define CHILD_CHECK(cond)                                                         \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "child check failed, line %d: %s\n", __LINE__, #cond); \
      return 1;                                                                   \
    }                                                                             \
  } while (0)

struct ChildResult {
  pid_t pid = -1;
  int exit_code = -1;  // -1 when the child did not exit normally
};

// Runs `body` in a forked child whose standard output goes to `stdout_path`.
ChildResult run_in_child(const fs::path& stdout_path, const std::function<int()>& body) {
  // Text still buffered at the fork would exist in both processes, and the child's own flush would
  // write it a second time, into its output file.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);  // a hung child must not hang the suite
    // Console lines go to descriptor 1, so replacing that descriptor is enough to catch them in a
    // file. Exit code 2 tells a failure here from a failed CHILD_CHECK, which gives 1.
    const int fd = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(2);
    const int code = body();
    // _exit neither flushes stdio nor runs exit handlers, which keeps the child from running the
    // parent's cleanup. Buffered output therefore has to be flushed by hand.
    std::fflush(stdout);
    ::_exit(code);
  }
  ChildResult result;
  result.pid = pid;
  int status = 0;
  // exit_code stays -1 if the fork failed or if a signal ended the child, as the alarm does after
  // 30 seconds. The ASSERT on 0 in the tests covers all these cases.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

// Lines reach the file through the background thread; wait (boundedly) for one to land.
bool wait_for_text(const fs::path& path, const std::string& text) {
  // Up to 500 rounds of 10 ms, about 5 seconds, each reading the whole file again.
  for (int i = 0; i < 500; ++i) {
    if (read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds{10});
  }
  return false;
}

// A timestamp as a regular expression: these tests use the real clock, so only its form can be
// checked.
const char* const kTimestamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
// The path of this file as the compiler saw it: relative to the source tree, or relative to
// the build directory when a compiler cache rewrote it ("../../tests/...").
const std::string kThisFile = R"((?:\.\./)*tests/cpp/logging_test\.cpp)";

TEST(LogInstall, DefaultSetupWritesConsoleAndHourlyFileAndSecondSetupIsRefused) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path other = tmp.path() / "other";
  const fs::path logs = home / ".local/share/Tarnwick/logs";
  const fs::path console = tmp.path() / "console.txt";
  // Taken before and after the child runs. The hour may change in between, so the file name is
  // allowed to carry either one.
  const auto before = system_clock::now();

  const ChildResult child = run_in_child(console, [&]() -> int {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("_LOG_LEVEL", "tarnstore=trace", 1);

    auto handler = setup_default_global_logging();
    CHILD_CHECK(handler.has_value());
    // The setup overwrites the variable: the "tarnstore=trace" set before has no effect, neither
    // here nor on the enabled checks below.
    CHILD_CHECK(std::string(std::getenv("_LOG_LEVEL")) == "tarnserve=debug");
    CHILD_CHECK((*handler)->directory == logs);
    CHILD_CHECK((*handler)->guard != nullptr);
    CHILD_CHECK(enabled(Level::Debug, "tarnserve::test"));
    CHILD_CHECK(!enabled(Level::Trace, "tarnserve::test"));
    CHILD_CHECK(!enabled(Level::Error, "tarnstore"));

    // The filter refuses the middle span because of its target. The expected lines show "serve"
    // followed directly by "step", so a refused span drops out while its own parent stays visible
    // to its children.
    Span outer(Level::Info, "tarnserve::test", "serve", {field("id", 7)});
    Span skipped(Level::Info, "tarnstore::acquisition", "hidden", {}, &outer);
    Span inner(Level::Debug, "tarnserve::test", "step", {}, &skipped);
    TARN_DEBUG("tarnserve::test", &inner, "first line", field("n", 1));
    // None of the next three may appear: the first is too detailed, the other two have a target
    // outside tarnserve. The last calls `event` directly, which has to apply the filter as well.
    TARN_TRACE("tarnserve::test", nullptr, "trace line");
    TARN_ERROR("tarnstore::acquisition", nullptr, "store line");
    event(Level::Error, "tarnstore", nullptr, "direct store line");

    auto again = setup_default_global_logging();
    CHILD_CHECK(!again.has_value() && again.error() == SetupError::AlreadyInstalled);
    // These settings differ from the first in directory and level, so if the refused installation
    // took effect in part, the checks below would notice.
    LogHandler info;
    info.directory = other;
    info.debug_level = false;
    auto third = LogHandler::install(std::move(info));
    CHILD_CHECK(!third.has_value() && third.error() == SetupError::AlreadyInstalled);
    // The first installation stays in force: still DEBUG, still the first file.
    CHILD_CHECK(enabled(Level::Debug, "tarnserve::test"));
    TARN_INFO("tarnserve::test", nullptr, "after second setup");

    const fs::path file = logs / log_file_name(fmt::format("proc {}", ::getpid()),
                                               system_clock::now(), Rotation::Hourly);
    // This was the last line logged. Lines of one thread keep their order in the file, so once it
    // is there the earlier one is too.
    CHILD_CHECK(wait_for_text(file, "after second setup"));
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0);

  const auto after = system_clock::now();
  const std::string prefix = fmt::format("proc {}", child.pid);
  const std::vector<std::string> names = file_names(logs);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0] == log_file_name(prefix, before, Rotation::Hourly) ||
              names[0] == log_file_name(prefix, after, Rotation::Hourly))
      << names[0];

  const std::vector<std::string> file_lines = lines_of(read_file(logs / names[0]));
  // Two lines in all, which also proves that the trace line and both store lines were dropped.
  ASSERT_EQ(file_lines.size(), 2u) << read_file(logs / names[0]);
  EXPECT_TRUE(std::regex_match(
      file_lines[0], std::regex(std::string("^") + kTimestamp +
                                R"( DEBUG serve\{id=7\}:step: tarnserve::test: first line n=1$)")))
      << file_lines[0];
  EXPECT_TRUE(std::regex_match(
      file_lines[1],
      std::regex(std::string("^") + kTimestamp + R"(  INFO tarnserve::test: after second setup$)")))
      << file_lines[1];

  const std::vector<std::string> console_lines = lines_of(read_file(console));
  ASSERT_EQ(console_lines.size(), 2u) << read_file(console);
  // The console shows the span names joined, then this file and the line number of the statement,
  // and puts the span's id=7 behind the event's own field. The thread number has at least two
  // digits.
  EXPECT_TRUE(std::regex_match(console_lines[0],
                               std::regex(std::string("^") + kTimestamp +
                                          R"( DEBUG ThreadId\(\d\d+\) serve:step: )" + kThisFile +
                                          R"(:\d+: )"
                                          R"(first line n=1 id=7$)")))
      << console_lines[0];
  EXPECT_TRUE(std::regex_match(
      console_lines[1], std::regex(std::string("^") + kTimestamp + R"(  INFO ThreadId\(\d\d+\) )" +
                                   kThisFile + R"(:\d+: after second setup$)")))
      << console_lines[1];

  // The refused installation opened its own file but never wrote to it.
  ASSERT_EQ(file_names(other).size(), 1u);
  EXPECT_EQ(read_file(other / file_names(other)[0]), "");
}

// Used by the child, which logs the lines, and by the parent, which counts them: 4 * 200 plus one
// warning is 801.
constexpr int kLoggingThreads = 4;
constexpr int kLinesPerThread = 200;

TEST(LogInstall, UncreatableDirectoryInstallsNothingThenDailyInfoInstallWorks) {
  TempDir tmp;
  const fs::path console = tmp.path() / "console.txt";
  std::ofstream(tmp.path() / "plain").put('x');
  const fs::path read_only = tmp.path() / "read-only";
  fs::create_directory(read_only);
  // Without the write right no subdirectory can be created in it, though it can still be listed
  // and entered.
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);

  // A plain file cannot hold a directory, and /proc accepts no new ones even from root.
  std::vector<fs::path> data_dirs = {tmp.path() / "plain", "/proc"};
  // Permissions do not stop root; the other two cases hold for every user.
  if (::geteuid() != 0) data_dirs.push_back(read_only);

  const fs::path good = tmp.path() / "good";
  const ChildResult child = run_in_child(console, [&]() -> int {
    // Each failure has to leave the process without a logger. Otherwise the next round would
    // report AlreadyInstalled instead of LogDirectory, and the installation below could not
    // succeed.
    for (const fs::path& data : data_dirs) {
      ::setenv("XDG_DATA_HOME", data.c_str(), 1);
      auto handler = setup_default_global_logging();
      CHILD_CHECK(!handler.has_value() && handler.error() == SetupError::LogDirectory);
      CHILD_CHECK(!enabled(Level::Error, "tarnserve"));
    }

    LogHandler settings;
    settings.directory = good;
    settings.rotate_daily = true;
    settings.debug_level = false;
    settings.console_details = false;
    auto handler = LogHandler::install(std::move(settings));
    CHILD_CHECK(handler.has_value());
    CHILD_CHECK(std::string(std::getenv("_LOG_LEVEL")) == "tarnserve=info");
    // Below the info level chosen here, so it must not show up: the exact totals checked later
    // leave no room for it.
    TARN_DEBUG("tarnserve::test", nullptr, "debug line");
    std::vector<std::thread> threads;
    for (int t = 0; t < kLoggingThreads; ++t) {
      threads.emplace_back([t] {
        // Straight to `event`: a TARN_LOG statement would stop at its repeat limit.
        for (int i = 0; i < kLinesPerThread; ++i) {
          event(Level::Info, "tarnserve::test", nullptr, "busy", {field("t", t), field("i", i)});
        }
      });
    }
    // All threads are joined before the warning is logged, which makes it the last line in both
    // outputs. The checks on back() and the loop that leaves out the last line rely on this.
    for (auto& th : threads) th.join();
    TARN_WARN("tarnserve::test", nullptr, "warn line", field("k", "v"));

    const fs::path file = good / log_file_name(fmt::format("proc {}", ::getpid()),
                                               system_clock::now(), Rotation::Daily);
    CHILD_CHECK(wait_for_text(file, "warn line"));
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0);

  EXPECT_FALSE(fs::exists(tmp.path() / "read-only" / "Tarnwick"));
  const std::vector<std::string> names = file_names(good);
  ASSERT_EQ(names.size(), 1u);
  // The doubled braces are for fmt, which turns them into single ones, so the expression reads
  // \d{4}. A daily name ends after the day.
  EXPECT_TRUE(std::regex_match(names[0],
                               std::regex(fmt::format(R"(proc {}\.\d{{4}}-\d\d-\d\d)", child.pid))))
      << names[0];
  // Lines from concurrent threads arrive whole, each thread's in its own order.
  const std::vector<std::string> file_lines = lines_of(read_file(good / names[0]));
  const std::vector<std::string> console_lines = lines_of(read_file(console));
  constexpr std::size_t kTotal = kLoggingThreads * kLinesPerThread + 1;
  ASSERT_EQ(file_lines.size(), kTotal);
  ASSERT_EQ(console_lines.size(), kTotal);
  const std::regex file_busy(std::string("^") + kTimestamp +
                             R"(  INFO tarnserve::test: busy t=(\d+) i=(\d+)$)");
  const std::regex console_busy(std::string("^") + kTimestamp + R"(  INFO busy t=(\d+) i=(\d+)$)");
  // The same check for file and console, which differ only in the pattern: the console line has no
  // target.
  for (const auto& [lines, pattern] :
       {std::pair{&file_lines, &file_busy}, std::pair{&console_lines, &console_busy}}) {
    std::vector<int> next(kLoggingThreads, 0);
    for (std::size_t n = 0; n + 1 < kTotal; ++n) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match((*lines)[n], m, *pattern)) << (*lines)[n];
      const int t = std::stoi(m[1]);
      // Numbers must follow one another within a thread, so a lost, doubled or swapped line fails
      // here. Together with the total of 801 this accounts for every line.
      ASSERT_EQ(std::stoi(m[2]), next[t]++) << (*lines)[n];
    }
  }
  EXPECT_TRUE(std::regex_match(
      file_lines.back(),
      std::regex(std::string("^") + kTimestamp + R"(  WARN tarnserve::test: warn line k=v$)")))
      << file_lines.back();
  EXPECT_TRUE(std::regex_match(
      console_lines.back(), std::regex(std::string("^") + kTimestamp + R"(  WARN warn line k=v$)")))
      << console_lines.back();
}

// The flood lines a file or console text holds and the sum of the counts its summaries report.
std::pair<int, std::uint64_t> flood_and_reported(const std::string& text) {
  int flood = 0;
  std::uint64_t reported = 0;
  const std::regex summary(
      R"(Suppressed repeated records count=(\d+) site=\S*logging_test\.cpp:\d+$)");
  // Adds up the lines that were written and the counts of those that were not. Once every summary
  // is out, the two together equal the number of records logged.
  for (const std::string& line : lines_of(text)) {
    std::smatch m;
    if (line.find(" flood n=") != std::string::npos) ++flood;
    if (std::regex_search(line, m, summary)) reported += std::stoull(m[1]);
  }
  return {flood, reported};
}

TEST(LogInstall, FloodFromOneStatementIsBoundedReportedAndCutAndConsoleLevelApplies) {
  TempDir tmp;
  const fs::path console = tmp.path() / "console.txt";
  const fs::path dir = tmp.path() / "logs";
  constexpr int kFlood = 5000;
  const ChildResult child = run_in_child(console, [&]() -> int {
    LogHandler settings;
    settings.directory = dir;
    settings.console_details = false;
    auto handler = LogHandler::install(std::move(settings));
    CHILD_CHECK(handler.has_value());
    const fs::path file = dir / log_file_name(fmt::format("proc {}", ::getpid()),
                                              system_clock::now(), Rotation::Hourly);

    int built = 0;
    for (int i = 0; i < kFlood; ++i) {
      // The argument is evaluated only for records that pass the repeat limit, so `built` ends up
      // as the number of flood lines written. The parent compares it with the lines in the file.
      TARN_INFO("tarnserve::test", nullptr, "flood", field("n", ++built));
    }
    // Every dropped record is reported once its window is over, though the statement
    // stays quiet from now on.
    bool all_reported = false;
    // Waits up to about 5 seconds for the summary. No further record comes from this statement to
    // carry the count, so it has to be reported without one.
    for (int i = 0; i < 500 && !all_reported; ++i) {
      const auto [flood, reported] = flood_and_reported(read_file(file));
      all_reported = flood + static_cast<int>(reported) == kFlood;
      if (!all_reported) std::this_thread::sleep_for(milliseconds{10});
    }
    CHILD_CHECK(all_reported);
    // Fields of dropped records are never built.
    event(Level::Info, "tarnserve::test", nullptr, "built", {field("n", built)});

    TARN_INFO("tarnserve::test", nullptr, "big", field("payload", std::string(5000, 'x')));
    // set_console_level returns the setting it replaces, so the chain of checks shows Trace at
    // first, then Warn, then none. nullopt turns the console off altogether. These events call
    // `event` directly, so the repeat limit plays no part.
    CHILD_CHECK(set_console_level(Level::Warn) == Level::Trace);
    event(Level::Info, "tarnserve::test", nullptr, "quiet info");
    event(Level::Warn, "tarnserve::test", nullptr, "loud warn");
    CHILD_CHECK(set_console_level(std::nullopt) == Level::Warn);
    event(Level::Error, "tarnserve::test", nullptr, "silenced error");
    CHILD_CHECK(console_level() == std::nullopt);
    CHILD_CHECK(set_console_level(Level::Trace) == std::nullopt);
    event(Level::Info, "tarnserve::test", nullptr, "back on");
    CHILD_CHECK(wait_for_text(file, "back on"));
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0);

  const std::vector<std::string> names = file_names(dir);
  ASSERT_EQ(names.size(), 1u);
  const std::string file_text = read_file(dir / names[0]);
  const std::string console_text = read_file(console);

  const auto [file_flood, file_reported] = flood_and_reported(file_text);
  // The first window alone lets a full burst through, so fewer lines would mean that records were
  // refused too early.
  EXPECT_GE(file_flood, static_cast<int>(repeat_burst));
  // The loop may straddle a window boundary, no more: it takes far less than a window.
  EXPECT_LE(file_flood, 2 * static_cast<int>(repeat_burst));
  EXPECT_EQ(file_flood + static_cast<int>(file_reported), kFlood);
  EXPECT_NE(file_text.find(fmt::format(" INFO tarnserve::test: built n={}\n", file_flood)),
            std::string::npos)
      << file_text;
  // Summaries carry a target of their own, tarnserve::logging, and name the statement by its file
  // and line.
  EXPECT_TRUE(std::regex_search(
      file_text, std::regex(R"(  INFO tarnserve::logging: Suppressed repeated records count=\d+ )"
                            R"(site=\S*logging_test\.cpp:\d+\n)")))
      << file_text;

  const auto [console_flood, console_reported] = flood_and_reported(console_text);
  // Equal numbers in both outputs show that a record is admitted once for both and not by each
  // output for itself.
  EXPECT_EQ(console_flood, file_flood);
  EXPECT_EQ(console_reported, file_reported);

  // 5000 bytes less the 1024 that are kept leaves 3976.
  const std::string cut_payload =
      "payload=" + std::string(max_field_bytes, 'x') + "\u2026(3976 more bytes)\n";
  EXPECT_NE(file_text.find(" big " + cut_payload), std::string::npos);
  EXPECT_NE(console_text.find(" big " + cut_payload), std::string::npos);

  // The file receives all four lines whatever the console level is; the checks after this loop
  // show that the console gets only "loud warn" and "back on".
  for (const char* line : {"quiet info", "loud warn", "silenced error", "back on"}) {
    EXPECT_NE(file_text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(console_text.find("quiet info"), std::string::npos);
  EXPECT_NE(console_text.find("loud warn"), std::string::npos);
  EXPECT_EQ(console_text.find("silenced error"), std::string::npos);
  EXPECT_NE(console_text.find("back on"), std::string::npos);
}

TEST(LogInstall, InstallationAppliesRetentionOffTheCallingThread) {
  TempDir tmp;
  const fs::path console = tmp.path() / "console.txt";
  const fs::path dir = tmp.path() / "logs";
  const fs::path refused_dir = tmp.path() / "refused";
  // 40 days, the same age that the default limits delete in the retention table above; this test
  // leaves the limits at their defaults.
  const auto long_ago = file_clock::from_sys(system_clock::now() - hours{24 * 40});
  for (const fs::path& d : {dir, refused_dir}) {
    fs::create_directories(d);
    for (const char* name : {"proc 1.2020-01-01-00", "notes.txt"}) {
      std::ofstream(d / name) << "old\n";
      fs::last_write_time(d / name, long_ago);
    }
  }
  // The name says 2020 but the file was written just now. It has to survive, since age is taken
  // from the time of the last write and not from the name.
  std::ofstream(dir / "proc 2.2020-01-02-00") << "recent\n";

  const ChildResult child = run_in_child(console, [&]() -> int {
    LogHandler settings;
    settings.directory = dir;
    auto handler = LogHandler::install(std::move(settings));
    CHILD_CHECK(handler.has_value());
    bool gone = false;
    // The deletion runs on the background thread and may finish after install has returned, so the
    // child polls for it, for about 5 seconds at most.
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = !fs::exists(dir / "proc 1.2020-01-01-00");
      if (!gone) std::this_thread::sleep_for(milliseconds{10});
    }
    CHILD_CHECK(gone);
    // A refused installation deletes nothing (its writer is gone when install returns).
    LogHandler refused;
    refused.directory = refused_dir;
    CHILD_CHECK(LogHandler::install(std::move(refused)).error() == SetupError::AlreadyInstalled);
    CHILD_CHECK(fs::exists(refused_dir / "proc 1.2020-01-01-00"));
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0);
  std::vector<std::string> names = file_names(dir);
  // The child's own log file has its process number and the current hour in its name, so it is
  // found by prefix and taken out before the comparison. The dot in the prefix keeps process 12
  // from matching a file of process 123.
  const auto own = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
    return name.starts_with(fmt::format("proc {}.", child.pid));
  });
  ASSERT_NE(own, names.end());
  names.erase(own);
  // What is left shows both exceptions: notes.txt is old but not a log file, and proc 2 is a log
  // file but recently written.
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "proc 2.2020-01-02-00"}));
}

}  // namespace
