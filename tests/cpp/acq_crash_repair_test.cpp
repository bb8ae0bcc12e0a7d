// What a killed process leaves behind: each crash shape of a chunk repaired for the next
// writer, stale temporary files and staging directories swept, a write in progress left alone,
// and a failed create leaving nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "acq/acquisition.h"
#include "acq/chunk_file.h"
#include "acq/crash_repair.h"
#include "acq/file_io.h"
#include "acq/namespace_lock.h"
#include "acq_test_support.h"

using acqtest::ScratchDir;
using tarn::Repair;
using Action = tarn::Repair::Action;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kMeta = "meta: 1";
// Header word, metadata length and metadata of every fixture chunk.
const std::uint64_t kHeader = 8 + kMeta.size();

// Chunk `n` of `dir` as a writer that finished leaves it: its events listed, no tail.
void write_chunk(const fs::path& dir, std::uint64_t n, std::uint32_t events) {
  auto w = tarn::WriteChunkFileBuilder().metadata(kMeta).open(dir, n).value();
  // ASSERT_TRUE needs a function that returns void and leaves only this helper, so after a failed
  // write the calling test still runs on. The payload argument starts at 1: the first event of a
  // chunk is event 1 with 37 bytes.
  for (std::uint32_t i = 0; i < events; ++i) ASSERT_TRUE(w.write(acqtest::event_bytes(i + 1)));
}

// Adds bytes behind the writer's back: the data or index file grows while its counterpart stays as
// it was, which is the state the tail cases need.
void append(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Every regular file of `dir` with its size.
std::map<std::string, std::uint64_t> sizes(const fs::path& dir) {
  std::map<std::string, std::uint64_t> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) found[e.path().filename().string()] = e.file_size();
  return found;
}

// Keeps the order of the repairs, so a comparison with an expected list checks the order as well
// as the kinds.
std::vector<Action> actions(const std::vector<Repair>& repairs) {
  std::vector<Action> out;
  for (const auto& r : repairs) out.push_back(r.action);
  return out;
}

// A pid that named a process a moment ago and names none now.
pid_t dead_pid() {
  // The child leaves through _exit, so it neither runs the test program's exit handlers nor
  // flushes its copy of buffered output a second time.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The wait above has reaped the child by now. Without it the child would stay a zombie, and its
  // pid would still name a process.
  return child;
}

// A process that runs until the test ends.
struct LiveProcess {
  // The initializer forks before the constructor body starts, so both processes enter that body.
  // The child sees 0, sleeps there and never returns into the test.
  pid_t pid = ::fork();
  LiveProcess() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  // SIGKILL ends the child whatever it is doing, and the wait reaps it so that no zombie outlives
  // the test.
  ~LiveProcess() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// Builds the form that carries a pid, with the last number padded to 16 hex digits: target "a" and
// pid 42 give ".a.42.000000001234abcd.tmp". That number is fixed, so the same target and pid give
// the same name again.
std::string temp_name(std::string_view target, pid_t pid) {
  return fmt::format(".{}.{}.{:016x}.tmp", target, pid, 0x1234abcdu);
}

// ---- chunks ----

struct ChunkCase {
  const char* name;
  // Runs on an acquisition that already holds a finished chunk 0 with three events, and damages
  // that chunk or adds to it.
  std::function<void(const fs::path&)> crash;
  // In the order in which the repairs are returned. Empty means that nothing had to be done.
  std::vector<Action> expected;
  std::vector<std::uint64_t> bytes;            // of each repair
  // Compared as a whole apart from metadata.yml, so a file left over fails the case just as a
  // missing one does.
  std::map<std::string, std::uint64_t> files;  // the chunk files afterwards
  std::uint64_t chunks;                        // chunk_count afterwards
  std::uint64_t events;                        // len afterwards
  // False where the repair keeps a file that still occupies the next chunk's number. Opening then
  // has to fail with ChunkExists.
  bool next_chunk_opens;                       // a writer can open chunk `chunks`
};

TEST(RepairForWriting, EachCrashShapeIsRepairedSoTheNextChunkCanBeWritten) {
  // Events 1, 2, 3 are 37, 74 and 111 bytes long.
  ScratchDir probe;
  // Measures a healthy chunk 0 in a directory of its own, because the table below needs the sizes
  // before any case has run. The data file has 15 + 37 + 74 + 111 = 237 bytes.
  write_chunk(probe.path(), 0, 3);
  const auto bin0 = fs::file_size(tarn::chunk_data_path(probe.path(), 0));
  // The table's literal index sizes rest on entries of 8 bytes: 16 for two events, 8 for one.
  // Three events make 24.
  const std::uint64_t idx0 = 3 * tarn::kIndexEntrySize;

  // A case that expects one chunk and three events has lost nothing of chunk 0. Where two chunks
  // are expected, the second either was healthy or is kept with an empty index.
  const std::vector<ChunkCase> cases = {
      {"healthy: two whole chunks",
       [](const fs::path& d) { write_chunk(d, 1, 2); },
       {},
       {},
       {{"0.bin", bin0}, {"0.idx", idx0}, {"1.bin", kHeader + 37 + 74}, {"1.idx", 16}},
       2,
       5,
       true},
      {"empty data file without index (killed between the two creations)",
       [](const fs::path& d) { acqtest::write_file(d / "1.bin", ""); },
       {Action::RemovedLoneData},
       {0},
       {{"0.bin", bin0}, {"0.idx", idx0}},
       1,
       3,
       true},
      {"data file without index holding only header and metadata",
       [](const fs::path& d) {
         // With no events the data file ends after header and metadata, at 15 bytes. Once its
         // index is gone it holds nothing worth keeping, so the whole file is removed and chunk
         // number 1 is free again.
         write_chunk(d, 1, 0);
         fs::remove(d / "1.idx");
       },
       {Action::RemovedLoneData},
       {kHeader},
       {{"0.bin", bin0}, {"0.idx", idx0}},
       1,
       3,
       true},
      {"data file without index holding unlisted event bytes",
       [](const fs::path& d) {
         // Here 111 event bytes follow the header, but no index says where one event ends and the
         // next begins. The repair cuts them, keeps the 15 header bytes and adds an empty index,
         // so the chunk counts but has no events.
         write_chunk(d, 1, 2);
         fs::remove(d / "1.idx");
       },
       {Action::AddedEmptyIndex},
       {37 + 74},
       {{"0.bin", bin0}, {"0.idx", idx0}, {"1.bin", kHeader}, {"1.idx", 0}},
       2,
       3,
       true},
      {"index without data file, listing nothing",
       [](const fs::path& d) { acqtest::write_file(d / "1.idx", "abc"); },
       {Action::RemovedEmptyIndex},
       {3},
       {{"0.bin", bin0}, {"0.idx", idx0}},
       1,
       3,
       true},
      {"index without data file, listing events",
       [](const fs::path& d) { acqtest::write_file(d / "1.idx", std::string(16, '\1')); },
       {Action::KeptOrphanIndex},
       {16},
       {{"0.bin", bin0}, {"0.idx", idx0}, {"1.idx", 16}},
       1,
       3,
       false},
      {"index shorter than its data (unlisted tail, pre-allocated rest)",
       [](const fs::path& d) {
         // Eight bytes that no index entry covers, as from an event whose entry was never written.
         append(d / "0.bin", "unlisted");
         // Growing a file this way fills it with zero bytes, like space reserved ahead of the
         // writes. Both the stray text and the filling have to go, 1,000,000 - 237 = 999,763 bytes
         // in one repair.
         fs::resize_file(d / "0.bin", 1'000'000);
       },
       {Action::CutDataTail},
       {1'000'000 - bin0},
       {{"0.bin", bin0}, {"0.idx", idx0}},
       1,
       3,
       true},
      {"index ending in part of an entry",
       [](const fs::path& d) {
         // Three bytes of an 8-byte entry. The length is given explicitly because the text
         // contains zero bytes, at which a plain literal would end.
         append(d / "0.idx", std::string("\x05\x00\x00", 3));
         // Gives the same case a data tail too. The index is cut back to whole entries first, and
         // the data is then cut to what those entries cover, hence repairs of 3 and then 2 bytes.
         append(d / "0.bin", "xy");
       },
       {Action::CutPartialEntry, Action::CutDataTail},
       {3, 2},
       {{"0.bin", bin0}, {"0.idx", idx0}},
       1,
       3,
       true},
      {"data file without index before a later chunk",
       [](const fs::path& d) {
         write_chunk(d, 1, 1);
         // Chunk 2 makes the damaged chunk 1 an inner one. The repair reports its 52 bytes but
         // touches nothing, the count stops at the gap with 1, and chunk 1 cannot be opened for
         // writing because its data file is still there.
         write_chunk(d, 2, 1);
         fs::remove(d / "1.idx");
       },
       {Action::KeptDataWithoutIndex},
       {kHeader + 37},
       {{"0.bin", bin0},
        {"0.idx", idx0},
        {"1.bin", kHeader + 37},
        {"2.bin", kHeader + 37},
        {"2.idx", 8}},
       1,
       3,
       false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a root of its own, so the damage of one cannot reach the next.
    ScratchDir root;
    const fs::path dir = root / "run";
    acqtest::make_acquisition(dir);
    write_chunk(dir, 0, 3);
    c.crash(dir);
    // The mutex belongs to the output root, the parent of the acquisition's directory, and not to
    // the acquisition itself.
    std::mutex& lock = tarn::namespace_mutex(root.path());
    std::vector<Repair> repairs;
    {
      // The caller takes the lock around the repair. The inner scope gives it back before the
      // acquisition is opened and a writer is tried below.
      std::lock_guard held(lock);
      repairs = tarn::repair_for_writing(dir);
    }
    EXPECT_EQ(actions(repairs), c.expected);
    // Bounded by the shorter list, so a wrong number of repairs is reported by the comparison
    // above and does not read past the end here.
    for (std::size_t i = 0; i < std::min(repairs.size(), c.bytes.size()); ++i) {
      EXPECT_EQ(repairs[i].bytes, c.bytes[i]) << repairs[i].describe();
      // The description has to name the size as well, since that text is what a person gets to see
      // of a repair.
      EXPECT_NE(repairs[i].describe().find(fmt::format("{} bytes", c.bytes[i])), std::string::npos)
          << repairs[i].describe();
    }
    auto files = sizes(dir);
    // Written by make_acquisition and present in each case; the table lists chunk files alone.
    files.erase("metadata.yml");
    EXPECT_EQ(files, c.files);
    auto acq = tarn::Acquisition::open(dir).value();
    EXPECT_EQ(acq.chunk_count(), c.chunks);
    EXPECT_EQ(acq.len().value(), c.events);
    // Whatever the damage was, the three finished events of chunk 0 must read back byte for byte.
    for (std::uint32_t i = 0; i < 3; ++i)
      EXPECT_EQ(acq.get(i).value(), acqtest::event_bytes(i + 1));
    // Tries the number after the last counted chunk, which is where the next writer would start.
    auto next = tarn::WriteChunkFileBuilder().metadata(kMeta).open(dir, c.chunks);
    EXPECT_EQ(bool(next), c.next_chunk_opens);
    if (!c.next_chunk_opens) {
      EXPECT_EQ(next.error(), tarn::AcquisitionError::Kind::ChunkExists);
    }
  }
}

// A second pass finds nothing left to do: a repair leaves a healthy acquisition.
TEST(RepairForWriting, RepairsOnceAndThenLeavesTheAcquisitionAlone) {
  ScratchDir root;
  const fs::path dir = root / "run";
  acqtest::make_acquisition(dir);
  write_chunk(dir, 0, 2);
  write_chunk(dir, 1, 2);
  // Chunk 1 is the last one and still holds its two events, so this is the shape that gets an
  // empty index.
  fs::remove(dir / "1.idx");
  // Held across both passes, so nothing that honours the lock can change the directory between
  // them.
  std::lock_guard held(tarn::namespace_mutex(root.path()));
  EXPECT_EQ(actions(tarn::repair_for_writing(dir)), std::vector<Action>{Action::AddedEmptyIndex});
  // Sizes are compared as well as the returned list, so a second pass that cut or added something
  // without reporting it would show.
  const auto after = sizes(dir);
  EXPECT_TRUE(tarn::repair_for_writing(dir).empty());
  EXPECT_EQ(sizes(dir), after);
}

// ---- temporary files and staging directories ----

TEST(TemporaryName, TheNamesOfReplaceWholeFileAreRecognised) {
  struct Case {
    std::string name;
    // Empty for a name that must not be recognised. A pid of 0 stands for a name that carries
    // none.
    std::optional<std::pair<std::string, pid_t>> parsed;
  };
  const std::vector<Case> cases = {
      {".pedestals_calibration.4242.00000000deadbeef.tmp", {{"pedestals_calibration", 4242}}},
      {".metadata.yml.17.0123456789abcdef.tmp", {{"metadata.yml", 17}}},
      {".timing_calibration.0123456789abcdef.tmp", {{"timing_calibration", 0}}},  // older form
      {".metadata.yml.0123456789abcdef.tmp", {{"metadata.yml", 0}}},
      {".notes.tmp", std::nullopt},
      {".x.0123456789ABCDEF.tmp", std::nullopt},  // upper case is never written
      {".x.0123456789abcde.tmp", std::nullopt},   // 15 digits
      {"x.0123456789abcdef.tmp", std::nullopt},
      {"..0123456789abcdef.tmp", std::nullopt},
      {".x.0123456789abcdef.tmp.bak", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = tarn::parse_temporary_name(c.name);
    // An assertion that stops the test, because the lines below dereference both optionals and
    // need them to agree.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->target, c.parsed->first);
    EXPECT_EQ(parsed->pid, c.parsed->second);
  }
}

TEST(StaleFiles, ASweepRemovesWhatDeadProcessesAndThisOneLeftAndNothingElse) {
  ScratchDir root;
  const fs::path dir = root / "run";
  acqtest::make_acquisition(dir);
  // Has to outlive the sweep: files named after its pid are kept because the process still runs.
  LiveProcess other;
  const pid_t dead = dead_pid();
  const pid_t self = ::getpid();
  // Three reasons to be stale: the writer is dead, the writer is this process, which has no write
  // under way, or the name has no pid at all.
  const std::set<std::string> stale = {temp_name("pedestals_calibration", dead),
                                       temp_name("timing_calibration", self),
                                       ".adc2mv_calibration.00000000000000ff.tmp"};
  // A temporary file of a live process, a name that merely ends like one, and two finished files.
  const std::set<std::string> kept = {temp_name("readout_metadata", other.pid), ".notes.tmp",
                                      "pedestals_calibration", "metadata.yml"};
  for (const auto& name : stale) acqtest::write_file(dir / name, "half written");
  for (const auto& name : kept)
    if (name != "metadata.yml") acqtest::write_file(dir / name, "x");
  // Staging directories: of a dead process (with what it wrote), of a live one, of this one.
  const auto staging = [&](pid_t pid) { return root / fmt::format(".tarn-new-{}-3", pid); };
  // The dead process's directory gets a file inside, which shows that a staging directory is
  // removed with its contents.
  fs::create_directory(staging(dead));
  acqtest::write_file(staging(dead) / "metadata.yml", "12345");
  fs::create_directory(staging(other.pid));
  // Unlike a temporary file, a staging directory of this very process is kept.
  fs::create_directory(staging(self));
  // No pid can be read from this name, so the sweep has no ground to call it stale and leaves it.
  fs::create_directory(root / ".tarn-new-x");

  auto swept = tarn::sweep_output_root(root.path());
  ASSERT_TRUE(swept);
  // A multiset because the order of the sweep is not part of the test, while the number of
  // removals of each kind is.
  std::multiset<Action> done;
  for (const auto& r : *swept) done.insert(r.action);
  EXPECT_EQ(done, (std::multiset<Action>{Action::RemovedStaging, Action::RemovedTemporary,
                                         Action::RemovedTemporary, Action::RemovedTemporary}));
  for (const auto& r : *swept) {
    if (r.action == Action::RemovedStaging) {
      EXPECT_EQ(r.path, staging(dead));
      // The five bytes of "12345" written into the directory, so the size counts contents.
      EXPECT_EQ(r.bytes, 5u);
    } else {
      // The text "half written" is 12 bytes long.
      EXPECT_EQ(r.bytes, 12u);
      EXPECT_TRUE(stale.count(r.path.filename().string())) << r.path;
    }
  }
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, kept);
  EXPECT_FALSE(fs::exists(staging(dead)));
  EXPECT_TRUE(fs::exists(staging(other.pid)));
  EXPECT_TRUE(fs::exists(staging(self)));
  EXPECT_TRUE(fs::exists(root / ".tarn-new-x"));
}

// While a write of this process holds the root's lock its temporary file is not stale: the
// listing's sweep does not wait for the lock and leaves the file; the next sweep removes it.
TEST(StaleFiles, TheSweepLeavesATemporaryFileWhileItsWriterHoldsTheLock) {
  ScratchDir root;
  const fs::path dir = root / "run";
  acqtest::make_acquisition(dir);
  const fs::path temp = dir / temp_name("pedestals_calibration", ::getpid());
  // The first promise tells the test that the lock is held and the file exists, the second tells
  // the writer that the checks are over. This fixes the order without sleeping.
  std::promise<void> holding, done;
  std::thread writer([&] {
    // Held by a second thread because a std::mutex must not be tried again by the thread that
    // already owns it.
    std::lock_guard held(tarn::namespace_mutex(root.path()));
    acqtest::write_file(temp, "in flight");
    holding.set_value();
    done.get_future().wait();
    // Still under the lock, so a sweep that gets the lock later finds the finished file and no
    // temporary one.
    fs::rename(temp, dir / "pedestals_calibration");
  });
  holding.get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  // A false result means that the sweep did not run, which differs from a sweep that ran and found
  // nothing.
  EXPECT_FALSE(tarn::sweep_output_root(root.path()));
  // The writer keeps the lock until it is told to go on, so a sweep that waited for the lock would
  // hang here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(fs::exists(temp));
  done.set_value();
  writer.join();
  EXPECT_EQ(acqtest::read_file(dir / "pedestals_calibration"), "in flight");

  // Once the lock is free, what a killed write of this process left goes.
  acqtest::write_file(temp, "left");
  auto swept = tarn::sweep_output_root(root.path());
  ASSERT_TRUE(swept);
  EXPECT_EQ(actions(*swept), std::vector<Action>{Action::RemovedTemporary});
  EXPECT_FALSE(fs::exists(temp));
}

// A real write of another process: its temporary file is left while the process lives, even
// stopped half way, and removed once it was killed.
TEST(StaleFiles, AMiscDataWriteOfAnotherProcessIsLeftUntilItWasKilled) {
  ScratchDir root;
  const fs::path dir = root / "run";
  // Opened before the fork, so the child writes through its own copy of this object to the same
  // directory.
  auto acq = acqtest::make_acquisition(dir);
  // 64 MiB make a single write last long enough to be stopped half way.
  const tarn::Bytes big(64u << 20, 'p');
  auto temporaries = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir))
      if (tarn::parse_temporary_name(e.path().filename().string())) found.push_back(e.path());
    return found;
  };
  bool caught = false;
  // The stop can land between two writes, when no temporary file exists, so the test gets up to
  // five tries.
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Writes the same file over and over and never leaves this loop; the SIGKILL below ends the
      // child.
      for (;;) (void)acq.set_misc_data(tarn::MiscDataKind::PedestalsCalibration, big);
    }
    // Keeps a child that never produces a temporary file from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (temporaries().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100us);
    ::kill(child, SIGSTOP);
    // Listed again after the stop, since the write seen by the loop may have been renamed into
    // place in the meantime.
    auto found = temporaries();
    if (found.size() == 1) {
      caught = true;
      EXPECT_EQ(tarn::parse_temporary_name(found[0].filename().string())->pid, child);
      auto swept = tarn::sweep_output_root(root.path());
      ASSERT_TRUE(swept);
      // A stopped process still exists, so its file counts as a write in progress.
      EXPECT_TRUE(swept->empty());
      EXPECT_TRUE(fs::exists(found[0]));
    }
    ::kill(child, SIGKILL);
    // Reaping matters before the next sweep: a killed child that nobody waited for still occupies
    // its pid.
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!caught) {
      // A killed writer may have left its file after all. It would end the next attempt's waiting
      // loop before the new child had written anything.
      for (const auto& p : temporaries()) fs::remove(p);
      continue;
    }
    auto swept = tarn::sweep_output_root(root.path());
    ASSERT_TRUE(swept);
    EXPECT_EQ(actions(*swept), std::vector<Action>{Action::RemovedTemporary});
    EXPECT_TRUE(temporaries().empty());
  }
  EXPECT_TRUE(caught) << "never stopped the writer with its temporary file in place";
}

// ---- create ----

// A create whose metadata cannot be written (the file size limit, as a full disk would) made
// its directory first: nothing of it is left, under its name or the hidden one, and the name
// can be created afterwards.
TEST(CreateFailure, AFailedMetadataWriteLeavesNothingAndTheNameStaysFree) {
  ScratchDir root;
  // The limit set below holds for a whole process and its hard part cannot be raised again without
  // privilege, so it is confined to a child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With a limit of 0 no file can grow by even one byte. SIGXFSZ is ignored above so that the
    // write returns an error instead of killing the child.
    rlimit limit{0, 0};
    // The child cannot report through the test framework of its parent, so each failure has its
    // own exit code: 3 for the limit, 4 for a wrong result, 5 for a wrong message.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto created = tarn::Acquisition::create(root / "run", acqtest::sample_metadata());
    if (created || created.error() != tarn::AcquisitionError::Kind::CreationError) ::_exit(4);
    ::_exit(created.error().detail() == "metadata.yml: File too large (os error 27)" ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // An empty root rules out the hidden staging directory as well as "run" itself.
  EXPECT_TRUE(fs::is_empty(root.path()));
  EXPECT_TRUE(tarn::Acquisition::create(root / "run", acqtest::sample_metadata()));
}

}  // namespace
