// Chunk files: the writer's lifecycle and limits, the reader over damaged or unfinished
// files, and event access across chunks while a writer appends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "acq/acquisition.h"
#include "acq/chunk_file.h"
#include "acq_test_support.h"

using acqtest::ScratchDir;
using tarn::Acquisition;
using tarn::Bytes;
using tarn::ReadChunkFile;
using tarn::WriteChunkFileBuilder;
using K = tarn::AcquisitionError::Kind;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Shifting byte by byte fixes the order as low byte first on any host, so 258 becomes 02 01 00 00.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
  return s;
}

std::string entry(std::uint32_t offset, std::uint32_t length) {
  return le32(offset) + le32(length);
}

// Runs `body` in a forked child (so that a file size limit stays there) and returns its exit
// status; `body` returns 0 on success and a distinct code for each check that failed.
int in_child(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status);
}

// Lowers the file size limit of the calling process to `bytes` (writes beyond it fail with
// EFBIG instead of raising SIGXFSZ); false when it cannot.
bool limit_file_size(rlim_t bytes, rlimit* saved) {
  ::signal(SIGXFSZ, SIG_IGN);
  if (::getrlimit(RLIMIT_FSIZE, saved) != 0) return false;
  rlimit limit = *saved;
  limit.rlim_cur = bytes;
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Writes events 0..n-1 of the test stream the way the storage worker does: fill a chunk
// until the next event would not fit, then start the next chunk number.
void record(const fs::path& dir, std::uint64_t n, std::uint64_t capacity, std::uint64_t first = 0) {
  std::optional<tarn::WriteChunkFile> writer;
  // Starting at the first number without an index file lets a second call on the same directory
  // add chunks instead of failing with ChunkExists.
  std::uint64_t chunk = 0;
  while (fs::exists(tarn::chunk_index_path(dir, chunk))) ++chunk;
  for (std::uint64_t i = first; i < first + n; ++i) {
    Bytes ev = acqtest::event_bytes(i);
    // The comparison is `>=` because content must stay strictly below the capacity: at offset 990
    // with capacity 1000, an event of 10 bytes already needs a new chunk.
    if (!writer || writer->last_event_offset() + ev.size() >= writer->capacity()) {
      // Finalizes the old chunk before the next number appears on disk, since readers take a chunk
      // that has a successor as complete.
      writer.reset();
      auto opened = WriteChunkFileBuilder().metadata("meta").capacity(capacity).open(dir, chunk++);
      ASSERT_TRUE(opened) << opened.error().diagnostic();
      writer.emplace(std::move(*opened));
    }
    ASSERT_TRUE(writer->write(ev)) << i;
  }
}

TEST(ChunkWriter, WritesHeaderMetadataAndEntriesAndCutsToContentWhenDiscarded) {
  ScratchDir dir;
  {
    auto w = WriteChunkFileBuilder().metadata("hello").open(dir.path(), 0).value();
    // Two 4-byte header fields plus the five bytes of "hello" put the first event at 13.
    EXPECT_EQ(w.last_event_offset(), 13u);
    EXPECT_EQ(w.capacity(), tarn::kDefaultChunkCapacity);
  }
  EXPECT_EQ(acqtest::read_file(dir / "0.bin"), le32(1) + le32(5) + "hello");
  EXPECT_EQ(acqtest::read_file(dir / "0.idx"), "");

  {
    auto w = WriteChunkFileBuilder().metadata("hello").open(dir.path(), 1).value();
    ASSERT_TRUE(w.write(acqtest::bytes("abc")));
    ASSERT_TRUE(w.write({}));
    ASSERT_TRUE(w.write(acqtest::bytes("de")));
  }
  EXPECT_EQ(acqtest::read_file(dir / "1.bin"), le32(1) + le32(5) + "hello" + "abcde");
  // The empty event gets an entry of its own but moves nothing, so it shares offset 16 (13 + 3)
  // with the event after it.
  EXPECT_EQ(acqtest::read_file(dir / "1.idx"), entry(13, 3) + entry(16, 0) + entry(16, 2));

  // Without metadata nothing but the files is created, and the data file ends up empty.
  { auto w = WriteChunkFileBuilder().open(dir.path(), 2).value(); }
  EXPECT_EQ(fs::file_size(dir / "2.bin"), 0u);
}

TEST(ChunkWriter, MetadataMustComeFirstAndOnlyOnce) {
  ScratchDir dir;
  auto w = WriteChunkFileBuilder().open(dir.path(), 0).value();
  // The refusal leaves the writer usable: metadata and then the same event are accepted below.
  EXPECT_EQ(w.write(acqtest::bytes("x")).error(), K::MetadataMissing);
  ASSERT_TRUE(w.write_metadata(acqtest::bytes("m")));
  EXPECT_EQ(w.write_metadata(acqtest::bytes("m")).error(), K::MetadataAlreadyWritten);
  EXPECT_TRUE(w.write(acqtest::bytes("x")));

  auto w2 = WriteChunkFileBuilder().metadata("m").open(dir.path(), 1).value();
  // Metadata given to the builder is written by `open`, so it counts as the one permitted time.
  EXPECT_EQ(w2.write_metadata(acqtest::bytes("m")).error(), K::MetadataAlreadyWritten);
}

TEST(ChunkWriter, AcceptsEventsOnlyWhileContentStaysBelowCapacity) {
  ScratchDir dir;
  constexpr std::uint64_t kCapacity = 1000;
  auto w = WriteChunkFileBuilder().metadata("meta").capacity(kCapacity).open(dir.path(), 0).value();
  const std::uint64_t end = w.last_event_offset();  // 12
  // 12 + 988 would make exactly 1000, which is refused: the limit is exclusive. The refusals must
  // not move the offset either, or the 987-byte event below would no longer fit.
  EXPECT_EQ(w.write(Bytes(kCapacity - end)).error(), K::FullChunk);
  EXPECT_EQ(w.write(Bytes(kCapacity)).error(), K::FullChunk);
  ASSERT_TRUE(w.write(Bytes(kCapacity - end - 1)));
  EXPECT_EQ(w.last_event_offset(), kCapacity - 1);
  // The content stands at 999, so one more byte would reach the capacity.
  EXPECT_EQ(w.write(Bytes(1)).error(), K::FullChunk);
  EXPECT_TRUE(w.write({}));  // an empty event still leaves the content below capacity

  // A capacity below the metadata refuses every event.
  auto tiny = WriteChunkFileBuilder().metadata("meta").capacity(4).open(dir.path(), 1).value();
  // Opening succeeds although the metadata ends at 12, beyond the capacity of 4. The limit is
  // checked when an event is written, and here even an empty one fails.
  EXPECT_EQ(tiny.write({}).error(), K::FullChunk);
}

TEST(ChunkWriter, PreallocatesOnFirstEventAndTruncateCutsBackForGood) {
  ScratchDir dir;
  auto w = WriteChunkFileBuilder().metadata("meta").capacity(100000).open(dir.path(), 0).value();
  // Opening writes just the header and metadata (4 + 4 + 4 bytes); no space is reserved until an
  // event arrives.
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 12u);
  EXPECT_FALSE(w.allocated());
  ASSERT_TRUE(w.write(Bytes(100, 7)));
  EXPECT_TRUE(w.allocated());
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 100000u);
  // The file has its full size already, yet the event's bytes are still in the writer's buffer.
  // File size therefore says nothing about how much content has been written.
  EXPECT_EQ(w.unwritten_amount(), 100u);

  ASSERT_TRUE(w.truncate());
  EXPECT_EQ(w.unwritten_amount(), 0u);
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 112u);
  ASSERT_TRUE(w.write(Bytes(50, 8)));
  ASSERT_TRUE(w.truncate());
  // Writing goes on after a cut from where the content ended: 112 + 50 = 162.
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 162u);

  // Events larger than the buffer go through as well, in order.
  Bytes big(3 * tarn::kChunkWriteBufferSize + 5);
  // The counting pattern exposes bytes that are shifted or swapped within the large event, which a
  // constant fill would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i);
  // A small event goes first so that buffered bytes are waiting when the large one arrives; they
  // have to reach the file ahead of it.
  ASSERT_TRUE(w.write(Bytes(10, 9)));
  ASSERT_TRUE(w.write(big));
  ASSERT_TRUE(w.truncate());
  auto r = ReadChunkFile::open_with_index(dir.path(), 0).value();
  // The four events are those of 100, 50 and 10 bytes and the large one, so the last two have
  // indexes 2 and 3.
  EXPECT_EQ(r.len().value(), 4u);
  EXPECT_EQ(r.get(2).value(), Bytes(10, 9));
  EXPECT_EQ(r.get(3).value(), big);
}

TEST(ChunkWriter, NeverOpensAChunkThatIsAlreadyOnDisk) {
  ScratchDir dir;
  {
    auto w = WriteChunkFileBuilder().metadata("first").open(dir.path(), 0).value();
    ASSERT_TRUE(w.write(acqtest::bytes("recorded")));
  }
  const std::string bin = acqtest::read_file(dir / "0.bin");
  const std::string idx = acqtest::read_file(dir / "0.idx");

  auto again = WriteChunkFileBuilder().metadata("second").open(dir.path(), 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), K::ChunkExists);
  EXPECT_EQ(acqtest::read_file(dir / "0.bin"), bin);
  EXPECT_EQ(acqtest::read_file(dir / "0.idx"), idx);

  // Only the index left over: still refused, and no stray data file stays behind.
  acqtest::write_file(dir / "1.idx", entry(0, 0));
  EXPECT_EQ(WriteChunkFileBuilder().open(dir.path(), 1).error(), K::ChunkExists);
  EXPECT_FALSE(fs::exists(dir / "1.bin"));
  EXPECT_EQ(acqtest::read_file(dir / "1.idx"), entry(0, 0));

  // Refused with the system's reason, the kind and its fixed text unchanged.
  const auto missing = WriteChunkFileBuilder().open(dir / "missing", 0).error();
  EXPECT_EQ(missing, K::InvalidPath);
  EXPECT_EQ(missing.message(), "invalid path");
  EXPECT_EQ(missing.detail(), std::strerror(ENOENT));
  EXPECT_EQ(missing.diagnostic(), fmt::format("InvalidPath: {}", std::strerror(ENOENT)));
}

// A write that fails half way (here: the file size limit) leaves no entry for the event, and
// the next event lands where its own entry says.
TEST(ChunkWriter, FailedWriteListsNothingAndTheNextEventLandsWhereItsEntrySays) {
  ScratchDir dir;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto w = WriteChunkFileBuilder().metadata("meta").capacity(1 << 20).open(dir.path(), 0);
    if (!w || !w->write(Bytes(100, 1))) ::_exit(1);  // pre-allocates the data file
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    const rlimit original = limit;
    limit.rlim_cur = 20000;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto failed = w->write(Bytes(30000, 2));  // written straight to the file: cut short
    if (failed || failed.error() != K::WriteError) ::_exit(4);
    if (failed.error().detail() != std::strerror(EFBIG)) ::_exit(7);
    if (::setrlimit(RLIMIT_FSIZE, &original) != 0) ::_exit(5);
    if (!w->write(Bytes(30000, 3)) || !w->write(Bytes(10, 4)) || !w->truncate()) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto chunk = ReadChunkFile::open_with_index(dir.path(), 0).value();
  ASSERT_EQ(chunk.len().value(), 3u);
  EXPECT_EQ(chunk.get(0).value(), Bytes(100, 1));
  EXPECT_EQ(chunk.get(1).value(), Bytes(30000, 3));
  EXPECT_EQ(chunk.get(2).value(), Bytes(10, 4));
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 12u + 100 + 30000 + 10);
}

// A buffer that cannot be written out whole still leaves the data file cut to what it holds,
// not at its pre-allocated size; once writing works again the rest follows, each byte once.
TEST(ChunkWriter, TruncateAfterAFailedFlushCutsToWhatTheFileHolds) {
  ScratchDir dir;
  constexpr std::uint64_t kCapacity = 1 << 20;
  const int status = in_child([&] {
    auto w = WriteChunkFileBuilder().metadata("meta").capacity(kCapacity).open(dir.path(), 0);
    if (!w || !w->write(Bytes(100, 1))) return 1;  // pre-allocates; the event waits in the buffer
    if (fs::file_size(dir / "0.bin") != kCapacity) return 2;
    rlimit saved{};
    if (!limit_file_size(50, &saved)) return 3;
    auto cut = w->truncate();
    if (cut || cut.error().detail() != std::strerror(EFBIG)) return 4;
    if (fs::file_size(dir / "0.bin") != 50) return 5;  // 12 header bytes and 38 of the event
    if (fs::file_size(dir / "0.idx") != 0) return 6;   // the event is not whole: not listed
    if (::setrlimit(RLIMIT_FSIZE, &saved) != 0) return 7;
    if (!w->truncate()) return 8;
    return 0;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 112u);
  auto chunk = ReadChunkFile::open_with_index(dir.path(), 0).value();
  ASSERT_EQ(chunk.len().value(), 1u);
  EXPECT_EQ(chunk.get(0).value(), Bytes(100, 1));
}

// Where each entry of an index file says its event ends.
std::vector<std::uint64_t> entry_ends(const fs::path& idx) {
  const std::string bytes = acqtest::read_file(idx);
  std::vector<std::uint64_t> ends;
  for (std::size_t at = 0; at + tarn::kIndexEntrySize <= bytes.size();
       at += tarn::kIndexEntrySize) {
    std::uint32_t offset = 0, length = 0;
    std::memcpy(&offset, bytes.data() + at, 4);
    std::memcpy(&length, bytes.data() + at + 4, 4);
    ends.push_back(std::uint64_t(offset) + length);
  }
  return ends;
}

// Stands in for fdatasync on both files of chunk 0 of `dir`. For the data file it remembers
// how far the sync reached: the file's position, where the writer's next byte goes (its buffer
// is empty when it syncs); for the index, how many entries the sync made durable. The first
// `failures` data syncs and `index_failures` index syncs fail with EIO.
struct SyncWatch {
  fs::path dir;
  int failures = 0;
  int index_failures = 0;
  std::uint64_t synced = 0;
  std::size_t index_synced = 0;
  int calls = 0;
  int index_calls = 0;
  // Checked at every data sync: no entry is in the index that the previous data sync did not
  // cover, and every entry written was synced before the next group began.
  bool listed_ahead = false;
  bool index_left_unsynced = false;

  fs::path idx() const { return dir / "0.idx"; }

  tarn::FileSync hook() {
    return [this](int fd) {
      struct stat st, idx_st;
      if (::fstat(fd, &st) != 0 || ::stat(idx().c_str(), &idx_st) != 0) return -1;
      const bool index = st.st_ino == idx_st.st_ino;
      int& fail = index ? index_failures : failures;
      const auto entries = entry_ends(idx());
      if (index) {
        ++index_calls;
      } else {
        ++calls;
        for (auto end : entries) listed_ahead |= end > synced;
        index_left_unsynced |= entries.size() != index_synced;
      }
      if (fail > 0) {
        --fail;
        errno = EIO;
        return -1;
      }
      if (::fdatasync(fd) != 0) return -1;
      if (index) {
        index_synced = entries.size();
      } else {
        synced = std::uint64_t(::lseek(fd, 0, SEEK_CUR));
      }
      return 0;
    };
  }
  // Whether the index lists any byte that no sync covered.
  bool index_ahead_of_sync() const {
    for (auto end : entry_ends(idx()))
      if (end > synced) return true;
    return listed_ahead;
  }
  // Entries in the index that a power cut could still take.
  std::size_t unsynced_entries() const { return entry_ends(idx()).size() - index_synced; }
};

// An entry is written only after a sync that covers its event, through every way data reaches
// the file (buffered, straight for large events, empty events, cuts, the chunk's end), and the
// index is synced before the next group begins.
TEST(ChunkWriterDurability, IndexNeverListsBytesBeforeTheirSync) {
  ScratchDir dir;
  SyncWatch watch{.dir = dir.path()};
  std::vector<Bytes> events;
  std::uint64_t total = 0;
  const auto started = std::chrono::steady_clock::now();
  {
    auto w = WriteChunkFileBuilder()
                 .metadata("meta")
                 .capacity(64 << 20)
                 .file_sync(watch.hook())
                 .open(dir.path(), 0)
                 .value();
    std::uint32_t seed = 7;
    for (int i = 0; i < 3000; ++i) {
      seed = seed * 1103515245 + 12345;
      const std::size_t size = (seed >> 8) % 7 == 0
                                   ? 3 * tarn::kChunkWriteBufferSize + (seed >> 4) % 977
                                   : (seed >> 12) % 9000;
      events.emplace_back(size, std::uint8_t(i % 251 + 1));
      total += size;
      ASSERT_TRUE(w.write(events.back())) << i;
      ASSERT_FALSE(watch.index_ahead_of_sync()) << "after event " << i;
      ASSERT_EQ(watch.unsynced_entries(), 0u) << "after event " << i;
      if (i % 700 == 699) {
        ASSERT_TRUE(w.truncate());
        ASSERT_FALSE(watch.index_ahead_of_sync()) << "after the cut at event " << i;
        EXPECT_EQ(w.unlisted_events(), 0u);
        EXPECT_EQ(entry_ends(watch.idx()).size(), std::size_t(i + 1));
        EXPECT_EQ(watch.unsynced_entries(), 0u);
      }
    }
  }
  EXPECT_FALSE(watch.index_ahead_of_sync());
  EXPECT_FALSE(watch.index_left_unsynced);
  EXPECT_EQ(watch.unsynced_entries(), 0u);
  // Groups of 8 MiB, or of 100 ms on a slow machine (a sanitizer build), and the cuts: a
  // handful of syncs, not one per event.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto bound =
      total / tarn::kIndexGroupBytes + std::size_t(elapsed / tarn::kIndexGroupPeriod) + 4 + 2;
  EXPECT_GE(watch.calls, 4);
  EXPECT_LE(std::size_t(watch.calls), bound);
  EXPECT_LT(std::size_t(watch.calls), events.size() / 10);
  EXPECT_EQ(watch.index_calls, watch.calls);
  auto chunk = ReadChunkFile::open_with_index(dir.path(), 0).value();
  ASSERT_EQ(chunk.len().value(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(chunk.get(i).value(), events[i]) << i;
}

// Waiting entries are written at the latest when their group reaches its size or age, at a
// cut and at the chunk's end; before that they wait. The size bound counts the data behind
// the waiting entries.
TEST(ChunkWriterDurability, GroupsEndAtTheirSizeOrAgeAtACutAndAtTheChunksEnd) {
  constexpr std::size_t kEvent = 4096;
  constexpr std::size_t kPerGroup = tarn::kIndexGroupBytes / kEvent;
  {  // age: the first event after the period closes the group, taking itself along
    ScratchDir dir;
    SyncWatch watch{.dir = dir.path()};
    auto w = WriteChunkFileBuilder()
                 .metadata("meta")
                 .file_sync(watch.hook())
                 .open(dir.path(), 0)
                 .value();
    ASSERT_TRUE(w.write(Bytes(10, 1)));
    std::this_thread::sleep_for(tarn::kIndexGroupPeriod + 5ms);
    EXPECT_EQ(entry_ends(watch.idx()).size(),
              0u);  // the writer has no clock of its own: a call ends it
    ASSERT_TRUE(w.write(Bytes(10, 2)));
    EXPECT_EQ(entry_ends(watch.idx()).size(), 2u);
    EXPECT_EQ(watch.calls, 1);
    EXPECT_EQ(watch.unsynced_entries(), 0u);
  }
  {  // a cut lists everything; the chunk's end lists the rest; neither syncs without news
    ScratchDir dir;
    SyncWatch watch{.dir = dir.path()};
    {
      auto w = WriteChunkFileBuilder()
                   .metadata("meta")
                   .file_sync(watch.hook())
                   .open(dir.path(), 0)
                   .value();
      ASSERT_TRUE(w.write(Bytes(10, 1)));
      ASSERT_TRUE(w.write({}));
      ASSERT_TRUE(w.truncate());
      EXPECT_EQ(entry_ends(watch.idx()), (std::vector<std::uint64_t>{22, 22}));
      ASSERT_TRUE(w.truncate());
      EXPECT_EQ(watch.calls, 1);
      EXPECT_EQ(watch.index_calls, 1);
      ASSERT_TRUE(w.write(Bytes(20000, 3)));  // straight to the file, still waiting for its group
      EXPECT_EQ(entry_ends(watch.idx()).size(), 2u);
    }
    EXPECT_EQ(entry_ends(watch.idx()), (std::vector<std::uint64_t>{22, 22, 20022}));
    EXPECT_EQ(watch.calls, 2);
    EXPECT_EQ(watch.unsynced_entries(), 0u);
    EXPECT_FALSE(watch.index_ahead_of_sync());
  }
  // Last, as a stalled machine skips it.
  {  // size: the event that brings the waiting data to 8 MiB closes the group
    ScratchDir dir;
    SyncWatch watch{.dir = dir.path()};
    auto w = WriteChunkFileBuilder()
                 .metadata("meta")
                 .capacity(64 << 20)
                 .file_sync(watch.hook())
                 .open(dir.path(), 0)
                 .value();
    for (std::size_t group = 1; group <= 2; ++group) {
      const auto started = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i + 1 < kPerGroup; ++i) ASSERT_TRUE(w.write(Bytes(kEvent, 1)));
      // A machine stalled past the age bound ends groups by age instead: nothing to see here.
      if (std::chrono::steady_clock::now() - started >= tarn::kIndexGroupPeriod) {
        GTEST_SKIP() << "writing 8 MiB took longer than the age bound";
      }
      const auto before_last = entry_ends(watch.idx()).size();
      const auto waiting = w.unlisted_events();
      ASSERT_TRUE(w.write(Bytes(kEvent, 1)));  // closes the group, by size or just now by age
      EXPECT_EQ(before_last, (group - 1) * kPerGroup);
      EXPECT_EQ(waiting, kPerGroup - 1);
      EXPECT_EQ(entry_ends(watch.idx()).size(), group * kPerGroup) << group;
      EXPECT_EQ(watch.unsynced_entries(), 0u);
      EXPECT_EQ(w.unlisted_events(), 0u);
      EXPECT_EQ(w.synced_end(), w.last_event_offset());
    }
    EXPECT_FALSE(watch.index_ahead_of_sync());
  }
}

// A failed sync is reported and lists nothing unsynced; the next attempt syncs again and
// writes each waiting entry once. A failed sync of the index is retried too, even when no
// entry waits any more.
TEST(ChunkWriterDurability, AFailedSyncIsReportedAndRetriedAndListsEachEventOnce) {
  ScratchDir dir;
  SyncWatch watch{.dir = dir.path(), .failures = 2, .index_failures = 1};
  auto w =
      WriteChunkFileBuilder().metadata("meta").file_sync(watch.hook()).open(dir.path(), 0).value();
  ASSERT_TRUE(w.write(Bytes(100, 1)));
  const auto cut = w.truncate();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), K::WriteError);
  EXPECT_EQ(cut.error().detail(), std::strerror(EIO));
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 112u);  // cut to its content all the same
  std::this_thread::sleep_for(tarn::kIndexGroupPeriod + 5ms);
  const auto written = w.write(Bytes(50, 2));  // the group is due: synced, and fails again
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().detail(), std::strerror(EIO));
  EXPECT_EQ(entry_ends(watch.idx()).size(), 0u);
  EXPECT_EQ(w.unlisted_events(), 2u);

  ASSERT_FALSE(w.truncate());  // data synced and listed, the index sync fails
  EXPECT_EQ(entry_ends(watch.idx()), (std::vector<std::uint64_t>{112, 162}));
  EXPECT_EQ(w.unlisted_events(), 0u);
  EXPECT_EQ(watch.unsynced_entries(), 2u);
  ASSERT_TRUE(w.truncate());
  EXPECT_EQ(entry_ends(watch.idx()), (std::vector<std::uint64_t>{112, 162}));
  EXPECT_EQ(watch.unsynced_entries(), 0u);
  EXPECT_EQ(watch.calls, 3);
  EXPECT_EQ(watch.index_calls, 2);
  EXPECT_FALSE(watch.index_ahead_of_sync());
}

// What a killed writer leaves is cut back to the end of the last listed event (or of the
// metadata), whatever follows it; a finished or damaged chunk is never grown or cut into.
TEST(ChunkFiles, CutToContentReleasesOnlyWhatNoEntryPointsAt) {
  const std::string header = le32(1) + le32(4) + "meta";  // 12 bytes
  struct Case {
    const char* what;
    std::string data;
    std::string index;
    std::uint64_t size;  // the data file's size before the cut (extended with zeros)
    std::uint64_t end;   // where the content ends
  };
  const std::vector<Case> cases{
      {"killed writer", header + "abcdef", entry(12, 2) + entry(14, 4), 100000, 18},
      {"killed before any event", header, "", 100000, 12},
      {"unlisted tail and a partial entry", header + "abcdefgh", entry(12, 3) + "\x0f", 100000, 15},
      {"finished", header + "ab", entry(12, 2), 14, 14},
      {"entry beyond the file", header + "ab", entry(12, 500), 14, 14},
      {"header cut short", std::string("\x01\x00", 2), "", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    acqtest::write_file(dir / "0.bin", c.data);
    acqtest::write_file(dir / "0.idx", c.index);
    fs::resize_file(dir / "0.bin", c.size);
    EXPECT_EQ(tarn::chunk_content_end(dir.path(), 0).value(), c.end);
    EXPECT_EQ(tarn::cut_chunk_to_content(dir.path(), 0).value(), c.size - c.end);
    EXPECT_EQ(fs::file_size(dir / "0.bin"), c.end);
    EXPECT_EQ(acqtest::read_file(dir / "0.bin"), c.data.substr(0, c.end));
    EXPECT_EQ(tarn::cut_chunk_to_content(dir.path(), 0).value(), 0u)
        << "a second cut finds nothing";
  }
  ScratchDir empty;
  const auto missing = tarn::cut_chunk_to_content(empty.path(), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), K::InvalidPath);
  EXPECT_EQ(missing.error().detail(), std::strerror(ENOENT));
}

// Used bytes leave out the pre-allocated tail of every chunk; allocated bytes are what the
// file system really set aside, so a sparse tail does not count there either.
TEST(Acquisition, SpaceTellsUsedAndAllocatedBytesFromTheApparentSize) {
  ScratchDir root;
  auto acq = acqtest::make_acquisition(root / "run");
  record(acq.path(), 40, 5000);  // several finished chunks
  const std::uint64_t chunks = acq.chunk_count();
  ASSERT_GE(chunks, 2u);
  const std::uint64_t finished = acq.total_size().value();
  auto before = acq.space().value();
  EXPECT_EQ(before.used, finished);

  // The last chunk left at 50 MB, as a killed writer leaves it.
  const auto last = tarn::chunk_data_path(acq.path(), chunks - 1);
  const std::uint64_t content = fs::file_size(last);
  fs::resize_file(last, 50'000'000);
  const std::uint64_t apparent = acq.total_size().value();
  EXPECT_EQ(apparent, finished - content + 50'000'000);
  auto space = acq.space().value();
  EXPECT_EQ(space.used, finished);
  EXPECT_LT(space.allocated, 10'000'000u) << "the extension is sparse";

  EXPECT_EQ(tarn::cut_chunk_to_content(acq.path(), chunks - 1).value(), 50'000'000 - content);
  EXPECT_EQ(acq.total_size().value(), finished);
  EXPECT_EQ(acq.space().value().used, finished);
}

TEST(ChunkReader, DamagedFilesGiveErrorsAndSpareTheirNeighbours) {
  ScratchDir dir;
  const std::string data = le32(1) + le32(0) + "abcdefgh";
  acqtest::write_file(dir / "0.bin", data);
  acqtest::write_file(dir / "0.idx", entry(8, 3) +         // "abc"
                                         entry(11, 100) +  // past the end
                                         entry(0xFFFFFFFF, 0xFFFFFFFF) +
                                         entry(16, 0) +    // empty, at the very end
                                         entry(14, 2) +    // "gh"
                                         "\x01\x02\x03");  // partial entry
  auto r = ReadChunkFile::open_with_index(dir.path(), 0).value();
  EXPECT_EQ(r.len().value(), 5u);
  EXPECT_EQ(r.get(0).value(), acqtest::bytes("abc"));
  EXPECT_EQ(r.get(1).error(), K::IndexOutOfBounds);
  EXPECT_EQ(r.get(2).error(), K::IndexOutOfBounds);
  EXPECT_EQ(r.get(3).value(), Bytes{});
  EXPECT_EQ(r.get(4).value(), acqtest::bytes("gh"));
  EXPECT_EQ(r.get(5).error(), K::IndexOutOfBounds);
  EXPECT_EQ(r.get(UINT64_MAX).error(), K::IndexOutOfBounds);

  EXPECT_NE(r.get(1).error().detail().find("past the end of the data file (16 bytes)"),
            std::string::npos)
      << r.get(1).error().detail();

  EXPECT_EQ(ReadChunkFile::open_with_index(dir.path(), 1).error(), K::InvalidPath);
  acqtest::write_file(dir / "1.bin", "");
  EXPECT_EQ(ReadChunkFile::open_with_index(dir.path(), 1).error(), K::InvalidPath);
}

// A killed writer leaves only whole events listed: without syncs every event whose bytes
// reached the file, with them the events of the groups synced before the kill (here the first
// group, due once the first half has waited longer than the group period).
TEST(ChunkReader, ChunkOfAKilledWriterReadsBackWhatItsIndexLists) {
  constexpr std::uint64_t kCapacity = 1 << 20;
  constexpr int kEvents = 40;
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "without syncs");
    ScratchDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto w = WriteChunkFileBuilder().metadata("meta").capacity(kCapacity).durable(durable).open(
          dir.path(), 0);
      if (!w) ::_exit(1);
      for (int i = 0; i < kEvents; ++i) {
        if (i == kEvents / 2) std::this_thread::sleep_for(tarn::kIndexGroupPeriod + 10ms);
        if (!w->write(Bytes(1000, std::uint8_t(i + 1)))) ::_exit(2);
      }
      // What reached the files before the "crash": everything but the buffered tail, and the
      // entries the writer says it wrote.
      std::uint64_t state[2] = {w->last_event_offset() - w->unwritten_amount(),
                                kEvents - w->unlisted_events()};
      if (::write(fds[1], state, sizeof state) != sizeof state) ::_exit(3);
      ::_exit(0);  // no destructors: the chunk is never finalized
    }
    ::close(fds[1]);
    std::uint64_t state[2] = {};
    ASSERT_EQ(::read(fds[0], state, sizeof state), ssize_t(sizeof state));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto [on_disk, listed] = state;

    EXPECT_EQ(fs::file_size(dir / "0.bin"), kCapacity);  // still pre-allocated
    acqtest::write_file(dir / "metadata.yml", "");
    auto acq = Acquisition::open(dir.path()).value();
    // Only events whose bytes reached the file are listed, and each of them is whole.
    const std::uint64_t whole = (on_disk - 12) / 1000;
    ASSERT_LT(whole, std::uint64_t(kEvents));  // some events really were lost in the buffer
    if (durable) {
      EXPECT_GT(listed,
                std::uint64_t(kEvents / 2));  // the first group, with the event that closed it
      EXPECT_LE(listed, whole);
    } else {
      EXPECT_EQ(listed, whole);
    }
    ASSERT_EQ(acq.len().value(), listed);
    for (std::uint64_t i = 0; i < listed; ++i)
      EXPECT_EQ(acq.get(i).value(), Bytes(1000, std::uint8_t(i + 1))) << i;
    EXPECT_EQ(acq.get(listed).error(), K::IndexOutOfBounds);
  }
}

TEST(Acquisition, EventsRoundTripAcrossChunkRotation) {
  ScratchDir root;
  auto acq = acqtest::make_acquisition(root / "run");
  constexpr std::uint64_t kEvents = 2000;
  record(acq.path(), kEvents, 4000);
  const std::uint64_t chunks = acq.chunk_count();
  EXPECT_GT(chunks, 50u);
  EXPECT_TRUE(fs::exists(tarn::chunk_data_path(acq.path(), chunks - 1)));
  EXPECT_FALSE(fs::exists(tarn::chunk_data_path(acq.path(), chunks)));

  ASSERT_EQ(acq.len().value(), kEvents);
  for (std::uint64_t i = 0; i < kEvents; ++i)
    ASSERT_EQ(acq.get(i).value(), acqtest::event_bytes(i)) << i;
  // Out of order, through a fresh handle, then past the end.
  auto fresh = Acquisition::open(acq.path()).value();
  for (std::uint64_t i : {1999u, 0u, 1000u, 3u, 1998u, 500u})
    EXPECT_EQ(fresh.get(i).value(), acqtest::event_bytes(i)) << i;
  EXPECT_EQ(fresh.get(kEvents).error(), K::IndexOutOfBounds);
  EXPECT_EQ(acq.get(kEvents).error(), K::IndexOutOfBounds);
}

TEST(Acquisition, ChunksAreCountedUpToTheFirstGap) {
  ScratchDir root;
  auto acq = acqtest::make_acquisition(root / "run");
  EXPECT_EQ(acq.chunk_count(), 0u);
  // An acquisition without chunks has length 0, which is a success and not an error.
  EXPECT_EQ(acq.len().value(), 0u);
  EXPECT_EQ(acq.get(0).error(), K::IndexOutOfBounds);

  for (std::uint64_t chunk : {0u, 2u}) {
    auto w = WriteChunkFileBuilder().metadata("m").open(acq.path(), chunk).value();
    ASSERT_TRUE(w.write(acqtest::bytes("a")));
    ASSERT_TRUE(w.write(acqtest::bytes("b")));
  }
  // Counting stops at the missing chunk 1, so chunk 2 is ignored and the length is 2, not 4.
  EXPECT_EQ(acq.chunk_count(), 1u);
  EXPECT_EQ(acq.len().value(), 2u);
  EXPECT_EQ(acq.get(1).value(), acqtest::bytes("b"));
  // Index 2 would be the first event of chunk 2 if the gap were skipped.
  EXPECT_EQ(acq.get(2).error(), K::IndexOutOfBounds);
}

// A chunk file replaced by something other than a regular file (a link to valid bytes, a
// FIFO, a directory) is refused at once with the path error: it is neither followed, nor
// waited on, nor counted as events. Events of the chunks before it stay readable.
TEST(Acquisition, ChunkFilesThatAreNotRegularFilesAreRefusedAtOnce) {
  using acqtest::Oddity;
  struct Case {
    const char* file;
    Oddity odd;
    std::uint64_t events_before;
  };
  for (auto c : {Case{"0.bin", Oddity::Fifo, 0}, Case{"1.bin", Oddity::Fifo, 2},
                 Case{"1.idx", Oddity::Fifo, 2}, Case{"1.bin", Oddity::Symlink, 2},
                 Case{"1.idx", Oddity::Symlink, 2}, Case{"1.bin", Oddity::Directory, 2},
                 Case{"1.idx", Oddity::Directory, 2}}) {
    SCOPED_TRACE(fmt::format("{} as {}", c.file, acqtest::to_string(c.odd)));
    ScratchDir root;
    auto acq = acqtest::make_acquisition(root / "run");
    const std::string header = le32(1) + le32(0);
    acqtest::write_file(acq.path() / "0.bin", header + "ab");
    acqtest::write_file(acq.path() / "0.idx", entry(8, 1) + entry(9, 1));
    acqtest::write_file(acq.path() / "1.bin", header + "cde");
    acqtest::write_file(acq.path() / "1.idx", entry(8, 1) + entry(9, 1) + entry(10, 1));
    acqtest::make_odd(acq.path() / c.file, c.odd);
    const std::uint64_t odd_chunk = c.file[0] == '0' ? 0 : 1;

    acqtest::within_deadline(root.path(), [&] {
      using acqtest::error_of;
      EXPECT_EQ(error_of(acq.len()), K::InvalidPath);
      EXPECT_EQ(acq.chunk_count(), odd_chunk);
      EXPECT_EQ(error_of(ReadChunkFile::open_with_index(acq.path(), odd_chunk)), K::InvalidPath);
      auto fresh = Acquisition::open(acq.path()).value();
      if (c.events_before > 0) {
        EXPECT_EQ(fresh.get(1).value(), acqtest::bytes("b"));
      }
      EXPECT_EQ(error_of(fresh.get(c.events_before)), K::InvalidPath);
      EXPECT_EQ(error_of(acq.len()), K::InvalidPath);  // and again, from what the handle knows
    });
  }
}

TEST(Acquisition, SeesEventsAppendedAfterTheHandleWasMade) {
  ScratchDir root;
  auto acq = acqtest::make_acquisition(root / "run");
  // Copied while the acquisition is empty, so the later checks on `copy` show that it does not
  // stay at the state it was copied in.
  Acquisition copy = acq;
  // Asking now gives the handle an empty state to remember, which the calls after the writes have
  // to refresh.
  EXPECT_EQ(acq.len().value(), 0u);
  EXPECT_EQ(acq.get(0).error(), K::IndexOutOfBounds);

  {
    auto w = WriteChunkFileBuilder().metadata("m").capacity(300).open(acq.path(), 0).value();
    ASSERT_TRUE(w.write(acqtest::bytes("e0")));
    // Brings the buffered event and its entry into the files while the writer stays open; without
    // it the reader might not see the event yet.
    ASSERT_TRUE(w.truncate());
    EXPECT_EQ(acq.len().value(), 1u);
    EXPECT_EQ(acq.get(0).value(), acqtest::bytes("e0"));
    ASSERT_TRUE(w.write(acqtest::bytes("e1")));
    ASSERT_TRUE(w.truncate());
    // Reached directly, without asking for the length first.
    EXPECT_EQ(acq.get(1).value(), acqtest::bytes("e1"));
  }
  // The last chunk becomes complete when a later one appears.
  {
    auto w = WriteChunkFileBuilder().metadata("m").open(acq.path(), 1).value();
    ASSERT_TRUE(w.write(acqtest::bytes("e2")));
    ASSERT_TRUE(w.truncate());
    EXPECT_EQ(acq.chunk_count(), 2u);
    EXPECT_EQ(acq.get(2).value(), acqtest::bytes("e2"));
    EXPECT_EQ(copy.len().value(), 3u);
  }
  // Chunks 0 and 1 exist, so recording starts at chunk 2. Starting with stream event 3 makes index
  // and stream number agree: three events plus 50 give 53, and index 52 holds stream event 52.
  record(acq.path(), 50, 1000, 3);
  EXPECT_EQ(copy.len().value(), 53u);
  EXPECT_EQ(acq.get(52).value(), acqtest::event_bytes(52));
  EXPECT_EQ(acq.get(0).value(), acqtest::bytes("e0"));
}

TEST(Acquisition, NoticesADirectoryReplacedUnderTheSamePath) {
  ScratchDir root;
  auto acq = acqtest::make_acquisition(root / "run");
  record(acq.path(), 30, 1000);
  ASSERT_EQ(acq.len().value(), 30u);
  // Reading the last event first makes the handle learn the old chunks, so the checks after the
  // replacement would catch stale knowledge.
  ASSERT_EQ(acq.get(29).value(), acqtest::event_bytes(29));

  fs::remove_all(root / "run");
  acqtest::make_acquisition(root / "run");
  // Stream events 100 to 104 differ from the old 0 to 29, so index 0 shows which directory was
  // read.
  record(root / "run", 5, 1000, 100);
  EXPECT_EQ(acq.len().value(), 5u);
  EXPECT_EQ(acq.get(0).value(), acqtest::event_bytes(100));
  EXPECT_EQ(acq.get(5).error(), K::IndexOutOfBounds);
}

// A reader racing the writer sees every listed event whole, at every moment.
TEST(Acquisition, ReaderRacingTheWriterNeverSeesWrongBytes) {
  ScratchDir root;
  auto acq = acqtest::make_acquisition(root / "run");
  constexpr std::uint64_t kEvents = 3000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::optional<tarn::WriteChunkFile> w;
    std::uint64_t chunk = 0;
    for (std::uint64_t i = 0; i < kEvents; ++i) {
      Bytes ev = acqtest::event_bytes(i);
      if (!w || w->last_event_offset() + ev.size() >= w->capacity()) {
        w.reset();
        w.emplace(WriteChunkFileBuilder()
                      .metadata("m")
                      .capacity(20000)
                      .open(acq.path(), chunk++)
                      .value());
      }
      if (!w->write(ev)) std::abort();
      if (i % 25 == 0 && !w->truncate()) std::abort();
    }
    w.reset();
    done = true;
  });

  std::uint64_t checked = 0;
  for (int round = 0; round < 100000 && !(done && checked == kEvents); ++round) {
    const bool finished = done;
    const std::uint64_t n = acq.len().value();
    ASSERT_LE(n, kEvents);
    if (finished) {
      ASSERT_EQ(n, kEvents);
    }
    for (; checked < n; ++checked) {
      auto ev = acq.get(checked);
      ASSERT_TRUE(ev) << "event " << checked << ": " << ev.error().diagnostic();
      ASSERT_EQ(*ev, acqtest::event_bytes(checked)) << checked;
    }
  }
  writer.join();
  EXPECT_EQ(checked, kEvents);
}

}  // namespace

TEST(ChunkReader, AnEntryLongerThanAChunkIsRefusedBeforeAnyAllocation) {
  // A sparse data file large enough for the entry: only its claimed length can refuse it.
  ScratchDir dir;
  acqtest::write_file(dir / "0.bin", le32(1) + le32(0));
  fs::resize_file(dir / "0.bin", 4'300'000'000);
  acqtest::write_file(dir / "0.idx", entry(8, 4'000'000'000u) + entry(8, 16));
  auto r = ReadChunkFile::open_with_index(dir.path(), 0).value();
  auto huge = r.get(0);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), K::IndexOutOfBounds);
  EXPECT_EQ(huge.error().detail(),
            "entry 0 claims 4000000000 bytes, more than a chunk holds (500000000)");
  EXPECT_EQ(r.get(1).value(), Bytes(16, 0));
}
