// The storage worker: choosing and clearing the output, the writer's chunks (numbering,
// rotation, continuation after existing chunks), the idle flush, draining at the end of the
// stream, names that must not leave the output root, and writer failures (logged once,
// counted, retried without spinning, recovered from; an output that went away is ended).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "acq/chunk_file.h"
#include "acq_test_support.h"
#include "eventually.h"
#include "log_capture.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "workers/pipeline_stats.h"
#include "workers/storage_worker.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tarn::Bytes;
using tarn::testing::LogCapture;

using tarn::testing::eventually;

namespace {

template <class T>
T run_on(tarn::Runtime& rt, asio::awaitable<T> body) {
  return asio::co_spawn(rt.executor(), std::move(body), asio::use_future).get();
}

Bytes event(std::uint32_t i, std::size_t size = 100) {
  Bytes b(size, std::uint8_t(i));
  for (int k = 0; k < 4 && k < int(size); ++k) b[k] = std::uint8_t(i >> (8 * k));
  return b;
}

// Whether the acquisition lists exactly `count` events and event `last` holds `expected`.
bool holds(const fs::path& dir, std::uint64_t count, std::uint64_t last, const Bytes& expected) {
  auto acq = tarn::Acquisition::open(dir);
  if (!acq || acq->len().value_or(0) != count) return false;
  auto got = acq->get(last);
  return got && *got == expected;
}

std::uint64_t counter(const tarn::PipelineStats::Counter& c) { return c.load(); }

std::uint64_t events_in(const fs::path& dir) {
  auto acq = tarn::Acquisition::open(dir);
  if (!acq) return 0;
  return acq->len().value_or(0);
}

struct StorageWorkerFixture : ::testing::Test {
  acqtest::ScratchDir root;
  tarn::Runtime rt{2};
  std::optional<tarn::BytesSender> events_tx;
  std::optional<tarn::StorageWorker> worker;
  tarn::Task loop;

  void start(std::uint64_t capacity = tarn::kDefaultChunkCapacity) {
    LogCapture::instance();
    auto [tx, rx] = tarn::make_channel<Bytes>();
    events_tx.emplace(std::move(tx));
    worker.emplace(root.path(), std::move(rx), capacity);
    loop = tarn::Task::spawn(rt.executor(), worker->start());
  }
  void SetUp() override { start(); }
  void TearDown() override {
    if (!loop.is_finished()) {
      EXPECT_TRUE(run_on(rt, worker->stop()));
    }
    EXPECT_TRUE(loop.join_for(5s));
    events_tx.reset();
    worker.reset();  // joins the writers
  }

  void create(const std::string& name) { acqtest::make_acquisition(root.path() / name); }
  tl::expected<void, tarn::StorageRefusal> set_output(std::optional<std::string> name) {
    auto reply = run_on(rt, worker->set_output(std::move(name)));
    EXPECT_TRUE(reply) << "storage worker did not answer";
    return reply.value_or(tl::expected<void, tarn::StorageRefusal>{});
  }
  std::optional<std::string> output() {
    auto reply = run_on(rt, worker->output());
    EXPECT_TRUE(reply) << "storage worker did not answer";
    return reply.value_or(std::nullopt);
  }
  void send(std::uint32_t first, std::uint32_t count, std::size_t size = 100) {
    for (std::uint32_t i = first; i < first + count; ++i) {
      ASSERT_TRUE(events_tx->send(event(i, size)));
    }
  }
};

}  // namespace

TEST_F(StorageWorkerFixture, WritesEventsInOrderAndFlushesAfterABurst) {
  create("run");
  auto& log = LogCapture::instance();
  const auto mark = log.mark();
  ASSERT_TRUE(set_output("run"));
  EXPECT_EQ(output(), "run");
  send(0, 500);

  // Without any further event the buffered tail reaches the file and the pre-allocated data
  // file is cut to its content.
  const fs::path bin = root.path() / "run" / "0.bin";
  ASSERT_TRUE(eventually([&] { return events_in(root.path() / "run") == 500; }));
  ASSERT_TRUE(log.wait_for("No event received within timeout; flushing chunk", mark));
  ASSERT_TRUE(eventually([&] { return fs::file_size(bin) < 1'000'000; }));
  auto acq = tarn::Acquisition::open(root.path() / "run");
  ASSERT_TRUE(acq);
  for (std::uint32_t i : {0u, 1u, 255u, 499u}) EXPECT_EQ(acq->get(i), event(i)) << i;
  EXPECT_TRUE(log.wait_for("Running storager for root: \"run\"", mark));
  EXPECT_TRUE(log.wait_for("Changing output acquisition to: \"run\"", mark));

  // Idle rounds with nothing buffered log nothing more.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count("flushing chunk", mark), 1u);
}

TEST_F(StorageWorkerFixture, UnknownOrEscapingNamesAreRefusedAndTheOutputGoesOn) {
  create("run");
  ASSERT_TRUE(set_output("run"));
  auto& log = LogCapture::instance();
  const std::vector<std::string> names{"missing", "..",   ".",    "",
                                       "../run",  "run/", "/tmp", std::string("r\0n", 3)};
  for (const auto& name : names) {
    const auto mark = log.mark();
    auto refused = set_output(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), tarn::StorageWorkerError::InvalidPath);
    // The refusal says why: what the system reported for a plain name, else its shape.
    const auto& reason = refused.error().reason;
    EXPECT_NE(reason.find(name == "missing" ? "\"missing\" is not an acquisition in the output "
                                              "root: No such file or directory"
                                            : "is not one plain path component"),
              std::string::npos)
        << reason;
    EXPECT_TRUE(log.wait_for("Could not open acquisition for writing: InvalidPath", mark)) << name;
  }
  EXPECT_EQ(output(), "run");
  send(0, 10);
  EXPECT_TRUE(eventually([&] { return holds(root.path() / "run", 10, 9, event(9)); }));
}

TEST_F(StorageWorkerFixture, EventsWhileWritingIsOffAreDiscarded) {
  create("a");
  create("b");
  ASSERT_TRUE(set_output("a"));
  send(0, 5);
  ASSERT_TRUE(eventually([&] { return holds(root.path() / "a", 5, 4, event(4)); }));
  // Once clearing is answered the old writer has ended: what arrives now is not written.
  ASSERT_TRUE(set_output(std::nullopt));
  EXPECT_EQ(output(), std::nullopt);
  send(5, 7);
  ASSERT_TRUE(set_output("b"));
  send(12, 3);
  ASSERT_TRUE(eventually([&] { return holds(root.path() / "b", 3, 2, event(14)); }));
  auto b = tarn::Acquisition::open(root.path() / "b");
  EXPECT_EQ(b->get(0), event(12));
  EXPECT_EQ(events_in(root.path() / "a"), 5u);
  // They belong to no acquisition, and are counted as such.
  EXPECT_EQ(counter(worker->stats().no_output_events_dropped), 7u);
  EXPECT_EQ(counter(worker->stats().no_output_event_bytes_dropped), 700u);
}

// Outputs switched while events stream in: each event goes to the output in force when it
// was cut (the one before a switch takes everything cut before it, the next one everything
// after), in order, and the events cut while none was set are counted; nothing else is lost.
TEST_F(StorageWorkerFixture, SwitchingWhileEventsStreamSplitsTheStreamWithoutLoss) {
  const std::vector<std::optional<std::string>> outputs{"a", "b",          std::nullopt, "c",
                                                        "d", std::nullopt, "e"};
  for (const auto& name : outputs) {
    if (name) create(*name);
  }
  constexpr std::uint32_t kEvents = 60000;
  std::atomic<bool> sending{true};
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < kEvents; ++i) {
      ASSERT_TRUE(events_tx->send(event(i, 64)));
      if (i % 64 == 0) std::this_thread::sleep_for(50us);
    }
    sending = false;
  });
  for (int round = 0; sending; ++round) {
    ASSERT_TRUE(set_output(outputs[std::size_t(round) % outputs.size()]));
    std::this_thread::sleep_for(3ms);
  }
  producer.join();
  ASSERT_TRUE(set_output("e"));  // takes nothing queued before it while none was set
  ASSERT_TRUE(set_output(std::nullopt));

  // Every number once: in one of the acquisitions (in order, each one a run of consecutive
  // numbers per recording) or counted as cut while no output was set.
  std::vector<std::uint32_t> seen;
  for (const auto& name : outputs) {
    if (!name) continue;
    auto acq = tarn::Acquisition::open(root.path() / *name);
    ASSERT_TRUE(acq);
    const auto n = acq->len().value_or(0);
    std::uint32_t previous = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto bytes = acq->get(i);
      ASSERT_TRUE(bytes && bytes->size() == 64);
      std::uint32_t number = 0;
      for (int k = 0; k < 4; ++k) number |= std::uint32_t((*bytes)[std::size_t(k)]) << (8 * k);
      if (i > 0) {
        ASSERT_GT(number, previous) << *name;
      }
      previous = number;
      seen.push_back(number);
    }
  }
  const auto& stats = worker->stats();
  EXPECT_EQ(counter(stats.writer_events_dropped), 0u);
  EXPECT_EQ(seen.size() + counter(stats.no_output_events_dropped), kEvents);
  std::sort(seen.begin(), seen.end());
  EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end())
      << "an event stored twice";
}

namespace {

// The output's figures as {events, bytes, open chunk}; all -1 without an output.
std::array<std::int64_t, 3> progress_of(const tarn::StorageWorker& worker) {
  const auto p = worker.output_progress();
  if (!p) return {-1, -1, -1};
  return {std::int64_t(p->events), std::int64_t(p->bytes), p->chunk ? std::int64_t(*p->chunk) : -1};
}

}  // namespace

TEST_F(StorageWorkerFixture, ChunksRotateBeforeTheCapacityAndContinueAfterExistingOnes) {
  TearDown();
  start(/*capacity=*/4096);
  create("run");
  ASSERT_TRUE(set_output("run"));
  EXPECT_EQ(worker->output_progress()->name, "run");
  using Progress = std::array<std::int64_t, 3>;
  EXPECT_EQ(progress_of(*worker), (Progress{0, 0, -1})) << "no chunk before the first event";
  // Each chunk holds its header and metadata plus as many 1000-byte events as stay below
  // the capacity; the first event that does not fit starts the next chunk.
  send(0, 10, 1000);
  const fs::path dir = root.path() / "run";
  ASSERT_TRUE(eventually([&] { return holds(dir, 10, 9, event(9, 1000)); }));
  auto acq = tarn::Acquisition::open(dir);
  const auto chunks = acq->chunk_count();
  EXPECT_GE(chunks, 3u);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(acq->get(i), event(i, 1000)) << i;
  // The open chunk is allocated at its capacity until the writer, idle, cuts it to what it
  // holds; on a busy machine that may come after the index lists the last event.
  auto below_capacity = [&] {
    for (std::uint64_t c = 0; c < chunks; ++c)
      if (fs::file_size(tarn::chunk_data_path(dir, c)) >= 4096u) return false;
    return true;
  };
  EXPECT_TRUE(eventually(below_capacity));
  for (std::uint64_t c = 0; c < chunks; ++c) {
    EXPECT_LT(fs::file_size(tarn::chunk_data_path(dir, c)), 4096u) << c;
  }
  // The last chunk stays open for the next event.
  const Progress first{10, 10'000, std::int64_t(chunks) - 1};
  EXPECT_TRUE(eventually([&] { return progress_of(*worker) == first; }))
      << progress_of(*worker)[0] << " " << progress_of(*worker)[2];

  // A new writer on the same acquisition keeps what is there and appends new chunks; the
  // output's figures start again.
  ASSERT_TRUE(set_output(std::nullopt));
  EXPECT_EQ(progress_of(*worker), (Progress{-1, -1, -1}));
  ASSERT_TRUE(set_output("run"));
  EXPECT_EQ(progress_of(*worker), (Progress{0, 0, -1}));
  send(10, 2, 1000);
  ASSERT_TRUE(eventually([&] { return holds(dir, 12, 11, event(11, 1000)); }));
  acq = tarn::Acquisition::open(dir);
  EXPECT_EQ(acq->chunk_count(), chunks + 1);
  for (std::uint32_t i = 0; i < 12; ++i) EXPECT_EQ(acq->get(i), event(i, 1000)) << i;
  EXPECT_TRUE(
      eventually([&] { return progress_of(*worker) == Progress{2, 2000, std::int64_t(chunks)}; }));
  EXPECT_EQ(counter(worker->stats().events_written), 12u);
}

TEST_F(StorageWorkerFixture, AnEventLargerThanAChunkIsRefusedAndWritingGoesOn) {
  TearDown();
  start(/*capacity=*/4096);
  create("run");
  auto& log = LogCapture::instance();
  const auto mark = log.mark();
  ASSERT_TRUE(set_output("run"));
  ASSERT_TRUE(events_tx->send(event(0, 8000)));
  // Named after the chunk it was offered to: the first one.
  ASSERT_TRUE(log.wait_for("Failed to write data to chunk 0: FullChunk", mark));
  send(1, 2);
  const fs::path dir = root.path() / "run";
  ASSERT_TRUE(eventually([&] { return holds(dir, 2, 1, event(2)); }));
  auto got = tarn::Acquisition::open(dir)->get(0);
  ASSERT_TRUE(got) << got.error().diagnostic();
  EXPECT_EQ(*got, event(1));
}

TEST_F(StorageWorkerFixture, WriterDrainsTheQueueWhenTheStreamEnds) {
  create("run");
  ASSERT_TRUE(set_output("run"));
  // Stop leaves the writer running; closing the event channel makes it write everything
  // queued, finalize the chunk and end.
  EXPECT_TRUE(run_on(rt, worker->stop()));
  EXPECT_TRUE(loop.join_for(5s));
  send(0, 20000, 64);
  events_tx.reset();
  worker.reset();
  const fs::path dir = root.path() / "run";
  EXPECT_EQ(events_in(dir), 20000u);
  // Finalized: the data file holds exactly header, metadata and events.
  const auto metadata = tarn::Acquisition::open(dir)->metadata_str().value();
  EXPECT_EQ(fs::file_size(tarn::chunk_data_path(dir, 0)), 8 + metadata.size() + 20000u * 64);
}

namespace {

// Sends one event every millisecond for `period`; the number sent.
std::uint32_t trickle(tarn::BytesSender& tx, std::uint32_t first, std::chrono::milliseconds period,
                      std::size_t size) {
  const auto end = std::chrono::steady_clock::now() + period;
  std::uint32_t n = 0;
  while (std::chrono::steady_clock::now() < end) {
    EXPECT_TRUE(tx.send(event(first + n, size)));
    ++n;
    std::this_thread::sleep_for(1ms);
  }
  return n;
}

// Keeps events arriving (from number `first` on) until the writer logs, after `since`, that
// recording resumed, for at most 8 s; the number sent.
std::uint32_t trickle_until_resumed(tarn::BytesSender& tx, std::uint32_t first,
                                    decltype(LogCapture::instance().mark()) since) {
  auto& log = LogCapture::instance();
  std::uint32_t n = 0;
  for (int i = 0; i < 80 && !log.contains("Recording resumed", since); ++i) {
    n += trickle(tx, first + n, 100ms, 1000);
  }
  EXPECT_TRUE(log.contains("Recording resumed", since));
  return n;
}

}  // namespace

TEST_F(StorageWorkerFixture, EventsCountAsWrittenWhileAStreamGoesOnWithoutPause) {
  const auto& stats = worker->stats();
  // Events a millisecond apart: the writer is never idle long enough for its idle cut, so
  // the index grows only by the groups synced about every 100 ms. 3000-byte events leave the
  // buffer never empty right after one; events of the buffer's size go straight to the file
  // and leave it always empty, which does not make them listed.
  for (const std::size_t size : {std::size_t(3000), tarn::kChunkWriteBufferSize}) {
    SCOPED_TRACE(size);
    const std::string name = "run-" + std::to_string(size);
    create(name);
    const fs::path dir = root.path() / name;
    ASSERT_TRUE(set_output(name));
    const auto before = counter(stats.events_written);
    const auto bytes_before = counter(stats.event_bytes_written);
    const std::uint32_t sent = trickle(*events_tx, 0, 600ms, size);
    const auto during = counter(stats.events_written) - before;
    const auto output_during = worker->output_progress().value().events;
    // Counted while the stream ran, and never ahead of what the files list.
    EXPECT_GE(during, sent / 2);
    EXPECT_GE(output_during, sent / 2);
    EXPECT_LE(std::max(during, output_during), events_in(dir));
    ASSERT_TRUE(eventually([&] { return counter(stats.events_written) - before == sent; }));
    EXPECT_EQ(worker->output_progress().value().events, sent);
    EXPECT_EQ(events_in(dir), sent);
    EXPECT_EQ(counter(stats.event_bytes_written) - bytes_before, std::uint64_t(sent) * size);
  }
}

TEST_F(StorageWorkerFixture, AChunkThatCannotBeOpenedIsOneEpisodeRetriedUntilTheCauseIsGone) {
  TearDown();
  start(/*capacity=*/4096);
  create("run");
  const fs::path dir = root.path() / "run";
  // A stray file squats on the second chunk's data file name (without an index beside it, so
  // readers still count chunk 0 alone): rotation cannot open the chunk.
  std::ofstream(tarn::chunk_data_path(dir, 1)).put('x');
  auto& log = LogCapture::instance();
  const auto mark = log.mark();
  ASSERT_TRUE(set_output("run"));

  // A second of events arriving one by one while every rotation fails.
  std::uint32_t sent = trickle(*events_tx, 0, 1000ms, 1000);
  const auto& stats = worker->stats();
  // Every event is accounted for at once: written to chunk 0 or dropped, nothing piles up.
  ASSERT_TRUE(eventually([&] {
    return counter(stats.events_written) + counter(stats.writer_events_dropped) == sent;
  }));
  const auto in_chunk0 = events_in(dir);
  EXPECT_GE(in_chunk0, 1u);
  EXPECT_EQ(counter(stats.events_written), in_chunk0);
  EXPECT_EQ(counter(stats.writer_events_dropped), sent - in_chunk0);
  EXPECT_EQ(counter(stats.writer_errors), 1u);
  EXPECT_EQ(log.count("Failed to open next chunk file: ChunkExists", mark), 1u);
  EXPECT_NE(stats.last_writer_error().find("Failed to open next chunk file: ChunkExists"),
            std::string::npos)
      << stats.last_writer_error();
  EXPECT_EQ(output(), "run");

  // Once the squatter is gone the next attempt (at most the longest pause later) succeeds.
  fs::remove(tarn::chunk_data_path(dir, 1));
  const auto resumed = log.mark();
  const std::uint32_t total = sent + trickle_until_resumed(*events_tx, sent, resumed);
  ASSERT_TRUE(eventually([&] {
    return counter(stats.events_written) + counter(stats.writer_events_dropped) == total &&
           events_in(dir) == counter(stats.events_written);
  }));
  const auto dropped = counter(stats.writer_events_dropped);
  EXPECT_TRUE(log.contains(
      fmt::format("Recording resumed after a writer failure; {} events were lost", dropped),
      resumed));
  EXPECT_EQ(counter(stats.writer_errors), 1u);
  EXPECT_EQ(log.count("Failed to open next chunk file", mark), 1u);
  EXPECT_EQ(counter(stats.event_bytes_written), counter(stats.events_written) * 1000);
  // The last event sent is the last one written, right after chunk 0's events in order.
  auto acq = tarn::Acquisition::open(dir);
  EXPECT_GE(acq->chunk_count(), 2u);
  EXPECT_EQ(acq->get(in_chunk0 - 1), event(in_chunk0 - 1, 1000));
  EXPECT_EQ(acq->get(events_in(dir) - 1), event(total - 1, 1000));
}

TEST_F(StorageWorkerFixture, AFailedWriteKeepsWhatWasWrittenAndGoesOnInANewChunk) {
  TearDown();
  start(/*capacity=*/200'000);
  create("run");
  const fs::path dir = root.path() / "run";
  ASSERT_TRUE(set_output("run"));
  send(0, 20, 1000);
  ASSERT_TRUE(eventually([&] { return holds(dir, 20, 19, event(19, 1000)); }));

  // No file of this process may grow past 10 kB any more: the chunk's buffered data cannot
  // reach its file, and a new chunk cannot be pre-allocated.
  auto& log = LogCapture::instance();
  const auto mark = log.mark();
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 10'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::uint32_t total = 20 + trickle(*events_tx, 20, 500ms, 1000);
  const auto& stats = worker->stats();
  const bool accounted = eventually([&] {
    return counter(stats.events_written) + counter(stats.writer_events_dropped) == total;
  });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_TRUE(accounted);
  EXPECT_EQ(worker->output_progress()->events, counter(stats.events_written));
  EXPECT_EQ(counter(stats.writer_errors), 1u);
  // The chunk that failed is the one that was open, and the system's reason comes with the
  // kind, in the log and in the last-error text alike.
  EXPECT_EQ(log.count("Failed to write data to chunk 0: WriteError: File too large", mark), 1u);
  EXPECT_EQ(log.count("Failed to write data to chunk", mark), 1u);
  EXPECT_NE(
      stats.last_writer_error().find("Failed to write data to chunk 0: WriteError: File too large"),
      std::string::npos)
      << stats.last_writer_error();
  // Everything written before stays readable; the empty chunks of failed attempts are gone.
  EXPECT_EQ(events_in(dir), counter(stats.events_written));
  EXPECT_GE(events_in(dir), 20u);
  EXPECT_EQ(tarn::Acquisition::open(dir)->chunk_count(), 1u);
  for (std::uint32_t i : {0u, 19u}) EXPECT_EQ(tarn::Acquisition::open(dir)->get(i), event(i, 1000));

  // With room again, writing resumes in the next chunk.
  total += trickle_until_resumed(*events_tx, total, log.mark());
  ASSERT_TRUE(eventually([&] {
    return counter(stats.events_written) + counter(stats.writer_events_dropped) == total &&
           events_in(dir) == counter(stats.events_written);
  }));
  auto acq = tarn::Acquisition::open(dir);
  EXPECT_EQ(acq->chunk_count(), 2u);
  EXPECT_EQ(acq->get(events_in(dir) - 1), event(total - 1, 1000));
  EXPECT_EQ(counter(stats.writer_errors), 1u);
  EXPECT_EQ(worker->output_progress()->events, events_in(dir));
  EXPECT_EQ(worker->output_progress()->chunk, 1u);
}

TEST_F(StorageWorkerFixture, AnOutputMovedAwayBehindTheServersBackIsEnded) {
  create("run");
  ASSERT_TRUE(set_output("run"));
  send(0, 10);
  ASSERT_TRUE(eventually([&] { return holds(root.path() / "run", 10, 9, event(9)); }));
  auto& log = LogCapture::instance();
  const auto mark = log.mark();
  fs::rename(root.path() / "run", root.path() / "moved");
  // Another acquisition under the old name is not the output either.
  create("run");
  ASSERT_TRUE(eventually([&] { return !output().has_value(); }));
  EXPECT_EQ(worker->output_name(), std::nullopt);
  EXPECT_EQ(worker->output_progress(), std::nullopt);
  EXPECT_EQ(log.count("Output acquisition \"run\" is no longer an acquisition", mark), 1u);
  EXPECT_EQ(counter(worker->stats().writer_errors), 1u);
  // What was written stays readable where it went; nothing is written any more.
  send(10, 5);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(holds(root.path() / "moved", 10, 9, event(9)));
  EXPECT_EQ(events_in(root.path() / "run"), 0u);
  // A new output starts afresh.
  ASSERT_TRUE(set_output("run"));
  send(15, 2);
  EXPECT_TRUE(eventually([&] { return holds(root.path() / "run", 2, 1, event(16)); }));
}

// A chunk left at its pre-allocated size by a killed server is cut back to its content when
// the acquisition becomes the output again, before the output is answered as set; its events
// stay readable and new ones go to the next chunk.
TEST_F(StorageWorkerFixture, TakingOverAnAcquisitionCutsItsChunksBackToTheirContent) {
  create("run");
  const fs::path dir = root.path() / "run";
  {
    auto w = tarn::WriteChunkFileBuilder().metadata("meta").open(dir, 0).value();
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(w.write(event(i)));
  }
  const auto content = fs::file_size(tarn::chunk_data_path(dir, 0));
  fs::resize_file(tarn::chunk_data_path(dir, 0), 50'000'000);
  auto& log = LogCapture::instance();
  const auto mark = log.mark();
  ASSERT_TRUE(set_output("run"));
  EXPECT_EQ(fs::file_size(tarn::chunk_data_path(dir, 0)), content);
  EXPECT_TRUE(log.contains(
      fmt::format("Cut chunk 0 back to its content, releasing {} bytes", 50'000'000 - content),
      mark));
  send(3, 2);
  ASSERT_TRUE(eventually([&] { return holds(dir, 5, 4, event(4)); }));
  auto acq = tarn::Acquisition::open(dir);
  EXPECT_EQ(acq->chunk_count(), 2u);
  EXPECT_EQ(acq->get(2), event(2));
  // Nothing to cut the next time.
  ASSERT_TRUE(set_output(std::nullopt));
  const auto again = log.mark();
  ASSERT_TRUE(set_output("run"));
  EXPECT_FALSE(log.contains("Cut chunk", again));
}

// Killed between creating a chunk's data file and its index: the lone data file would make
// every later writer fail with ChunkExists. Taking the acquisition over removes it (it holds
// no event), says so, and recording goes on in that chunk number.
TEST_F(StorageWorkerFixture, ADataFileWithoutItsIndexDoesNotBlockTheNextWriter) {
  create("run");
  const fs::path dir = root.path() / "run";
  {
    auto w = tarn::WriteChunkFileBuilder().metadata("meta").open(dir, 0).value();
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(w.write(event(i)));
  }
  acqtest::write_file(tarn::chunk_data_path(dir, 1), "");
  auto& log = LogCapture::instance();
  const auto mark = log.mark();
  ASSERT_TRUE(set_output("run"));
  EXPECT_TRUE(
      log.contains("Chunk 1 had a data file without index and without events: removed it", mark));
  send(3, 2);
  ASSERT_TRUE(eventually([&] { return holds(dir, 5, 4, event(4)); }));
  auto acq = tarn::Acquisition::open(dir);
  EXPECT_EQ(acq->chunk_count(), 2u);
  EXPECT_EQ(counter(worker->stats().writer_errors), 0u);
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(acq->get(i), event(i)) << i;
}

namespace {

using Space = tarn::DiskSpaceWatch::Space;
constexpr std::uint64_t kGiB = std::uint64_t(1) << 30;

}  // namespace

TEST(DiskSpaceWatch, LowMeansUnderOneGibibyteOrUnderFivePercentFree) {
  struct Case {
    Space space;
    bool low;
  };
  for (auto c : {Case{{kGiB - 1, 100 * kGiB}, true}, Case{{kGiB, 20 * kGiB}, false},
                 Case{{5 * kGiB - 1, 100 * kGiB}, true}, Case{{5 * kGiB, 100 * kGiB}, false},
                 Case{{0, 0}, true}, Case{{3 * kGiB, 3 * kGiB}, false}}) {
    EXPECT_EQ(tarn::DiskSpaceWatch::is_low(c.space), c.low)
        << c.space.free << " of " << c.space.total;
  }
}

// One WARN when the space becomes low and one INFO when it recovers, however often it is
// looked at; looks closer than a second apart do not reach the file system at all.
TEST(DiskSpaceWatch, WarnsOnceWhenLowAndTellsOnceWhenRecovered) {
  LogCapture::instance();
  auto& log = LogCapture::instance();
  const auto mark = log.mark();
  std::optional<Space> next = Space{50 * kGiB, 100 * kGiB};
  int looks = 0;
  tarn::DiskSpaceWatch watch("/output/root", [&](const fs::path& path) {
    EXPECT_EQ(path, fs::path("/output/root"));
    ++looks;
    return next;
  });
  EXPECT_EQ(watch.figures().free_bytes, std::nullopt);
  auto t = std::chrono::steady_clock::now();
  watch.check(t);
  EXPECT_EQ(watch.figures().free_bytes, 50 * kGiB);
  EXPECT_FALSE(watch.figures().low);

  next = Space{kGiB / 2, 100 * kGiB};
  watch.check(t + 500ms);  // too soon: not looked at
  EXPECT_EQ(looks, 1);
  EXPECT_FALSE(watch.figures().low);
  for (int i = 1; i <= 5; ++i) watch.check(t + i * 1s);
  EXPECT_EQ(looks, 6);
  EXPECT_TRUE(watch.figures().low);
  EXPECT_EQ(watch.figures().free_bytes, kGiB / 2);
  // Lines reach the capture from the logger's own thread.
  ASSERT_TRUE(log.wait_for(
      "Disk space is low on the file system of the output root \"/output/root\": 512.0 MiB "
      "(536870912 bytes) free of 100.0 GiB (107374182400 bytes) (0.5 %)",
      mark));
  EXPECT_EQ(log.count("Disk space is low", mark), 1u);

  // A failed look: the free bytes are unknown, nothing is logged, the state stays.
  next = std::nullopt;
  watch.check(t + 6s);
  EXPECT_EQ(watch.figures().free_bytes, std::nullopt);
  EXPECT_TRUE(watch.figures().low);

  next = Space{10 * kGiB, 100 * kGiB};
  for (int i = 7; i <= 9; ++i) watch.check(t + i * 1s);
  EXPECT_FALSE(watch.figures().low);
  ASSERT_TRUE(log.wait_for("Disk space is no longer low", mark));
  std::this_thread::sleep_for(50ms);  // a further line, were there one, would have come by now
  EXPECT_EQ(log.count("Disk space is no longer low", mark), 1u);
  EXPECT_EQ(log.count("Disk space is low", mark), 1u);
  // Nothing else was logged: the warning at WARN, the recovery at INFO.
  EXPECT_EQ(log.count(" WARN ", mark), 1u);
  EXPECT_EQ(log.count(" INFO ", mark), 1u);
}

TEST(DiskSpaceWatch, LooksAtTheRealFileSystem) {
  acqtest::ScratchDir dir;
  const auto space = tarn::DiskSpaceWatch::statvfs_probe(dir.path());
  ASSERT_TRUE(space);
  const auto expected = fs::space(dir.path());
  EXPECT_EQ(space->total, expected.capacity);
  // Others write on this machine meanwhile: the same within a few megabytes.
  EXPECT_LT(std::max(space->free, expected.available) - std::min(space->free, expected.available),
            std::uint64_t(64) << 20);
  EXPECT_FALSE(tarn::DiskSpaceWatch::statvfs_probe(dir / "missing"));
}
