// Acquisition directories: what counts as one, create, open, name, listing, size, move,
// misc data and the error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "acq/acquisition.h"
#include "acq/chunk_file.h"
#include "acq_test_support.h"
#include "runtime/runtime.h"
#include "server/list_async.h"

using acqtest::ScratchDir;
using tarn::Acquisition;
using tarn::AcquisitionError;
using K = tarn::AcquisitionError::Kind;
namespace fs = std::filesystem;

namespace {

// AccessError is absent from the table because it carries text supplied at the call site, so it is
// built through access() and checked separately below.
TEST(AcquisitionError, KindsHaveFixedTextsAndDiagnostics) {
  struct Case {
    K kind;
    const char* text;
    const char* name;
  };
  const Case cases[] = {
      {K::InvalidPath, "invalid path", "InvalidPath"},
      {K::AlreadyExists, "already exists", "AlreadyExists"},
      {K::CreationError, "cannot create acquisition", "CreationError"},
      {K::IndexOutOfBounds, "bad event index", "IndexOutOfBounds"},
      {K::FullChunk, "chunk is full", "FullChunk"},
      {K::WriteError, "failed to write data", "WriteError"},
      {K::MetadataMissing, "metadata must be written before events", "MetadataMissing"},
      {K::MetadataAlreadyWritten, "cannot write metadata twice", "MetadataAlreadyWritten"},
      {K::InvalidMetadata, "invalid metadata", "InvalidMetadata"},
      {K::NoSuchMiscData, "invalid calibration type", "NoSuchMiscData"},
      {K::Unknown, "unknown", "Unknown"},
      {K::ChunkExists, "chunk files already exist", "ChunkExists"},
  };
  for (const auto& c : cases) {
    AcquisitionError e(c.kind);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.diagnostic(), c.name);
    // Plain formatting gives the message and {:?} gives the diagnostic name, so InvalidPath must
    // yield "invalid path|InvalidPath".
    EXPECT_EQ(fmt::format("{}|{:?}", e, e), std::string(c.text) + "|" + c.name);
  }
  // The text passed to access() shows only in the {:?} form. The message stays the same whatever
  // portion failed.
  auto access = AcquisitionError::access("failed to read metadata");
  EXPECT_EQ(access.message(), "cannot access some portion of the acquisition");
  EXPECT_EQ(fmt::format("{:?}", access), R"(AccessError("failed to read metadata"))");

  tarn::MetadataError fmt_err(tarn::MetadataError::Kind::InvalidFormat);
  // The detail given here must not leak into the plain text, which is fixed for the kind.
  tarn::MetadataError yaml_err(tarn::MetadataError::Kind::Yaml, "missing field `samples`");
  EXPECT_EQ(fmt::format("{}", fmt_err), "invalid metadata format");
  EXPECT_EQ(fmt::format("{}", yaml_err), "failed to serialized");
  EXPECT_EQ(tarn::message(tarn::AcquisitionNameError::NoName), "could not get acquisition name");
  EXPECT_EQ(tarn::message(tarn::AcquisitionNameError::NotUtf8), "invalid acquisition name");
}

TEST(Acquisition, WhatCountsAsAnAcquisition) {
  ScratchDir root;
  fs::create_directory(root / "empty_meta");
  acqtest::write_file(root / "empty_meta" / "metadata.yml", "");
  fs::create_directories(root / "meta_is_dir" / "metadata.yml");
  fs::create_directory(root / "no_meta");
  acqtest::write_file(root / "plain_file", "x");
  fs::create_directory(root / "real");
  acqtest::write_file(root / "real" / "metadata.yml", "a: 1\n");
  fs::create_directory_symlink(root / "real", root / "link_to_real");
  fs::create_directory(root / "dangling_meta");
  // The directory does have an entry called metadata.yml, but its target is missing. A check that
  // looked only at the entry itself would wrongly accept it.
  fs::create_symlink(root / "nowhere", root / "dangling_meta" / "metadata.yml");

  struct Case {
    const char* name;
    bool is_acq;
  };
  for (auto c : {Case{"empty_meta", true}, Case{"meta_is_dir", true}, Case{"real", true},
                 Case{"link_to_real", true}, Case{"no_meta", false}, Case{"plain_file", false},
                 Case{"missing", false}, Case{"dangling_meta", false}}) {
    // is_acquisition and open must give the same verdict for each path, so both are run on each
    // case.
    EXPECT_EQ(tarn::is_acquisition(root / c.name), c.is_acq) << c.name;
    auto acq = Acquisition::open(root / c.name);
    EXPECT_EQ(acq.has_value(), c.is_acq) << c.name;
    if (!acq) {
      EXPECT_EQ(acq.error(), K::InvalidPath);
    }
  }
  // Opening does not read the metadata; reading it then fails as YAML.
  auto empty = Acquisition::open(root / "empty_meta").value();
  // An empty file is valid UTF-8, so the failure comes from parsing and has the kind Yaml, not
  // InvalidFormat.
  EXPECT_EQ(empty.metadata().error().kind(), tarn::MetadataError::Kind::Yaml);
}

TEST(Acquisition, CreateWritesMetadataAndRefusesExistingOrUnreachableDirectories) {
  ScratchDir root;
  auto md = acqtest::sample_metadata();
  auto acq = Acquisition::create(root / "run1", md);
  ASSERT_TRUE(acq) << acq.error().diagnostic();
  EXPECT_EQ(acq->path(), root / "run1");
  // The file must hold exactly the text that to_yaml produces, with nothing added around it.
  EXPECT_EQ(acq->metadata_str().value(), md.to_yaml().value());
  EXPECT_EQ(acq->metadata().value().params.model, "falkenv3");
  EXPECT_EQ(acq->chunk_count(), 0u);

  fs::create_directory(root / "existing");
  EXPECT_EQ(Acquisition::create(root / "existing", md).error(), K::AlreadyExists);
  // A refused create must not drop a metadata.yml into the directory it found, since that alone
  // would turn the directory into an acquisition.
  EXPECT_TRUE(fs::is_empty(root / "existing"));
  EXPECT_EQ(Acquisition::create(root / "run1", md).error(), K::AlreadyExists);
  // Only the last path component is created. A missing parent is an error and is not filled in.
  const auto no_parent = Acquisition::create(root / "missing" / "run", md);
  EXPECT_EQ(no_parent.error(), K::InvalidPath);
  // The system's reason travels with the kind, for whoever reports it further.
  EXPECT_EQ(no_parent.error().detail(), "No such file or directory (os error 2)");
  acqtest::write_file(root / "file", "x");
  // open gives InvalidPath for both of the next paths, so the detail is what tells a non-directory
  // from a directory without metadata. In the second case it starts with the name of the file that
  // was not found.
  EXPECT_EQ(Acquisition::open(root / "file").error().detail(), "not a directory");
  EXPECT_EQ(Acquisition::open(root / "existing").error().detail(),
            "metadata.yml: No such file or directory (os error 2)");

  // The extra parameters bring a `samples` key of their own, which makes the metadata impossible
  // to write. The failure must leave no directory behind, or a retry with good metadata would end
  // in AlreadyExists.
  YAML::Node clash(YAML::NodeType::Map);
  clash["samples"] = 3;
  tarn::Metadata bad(tarn::Params("m", 1, 1, 1, clash), YAML::Node());
  EXPECT_EQ(Acquisition::create(root / "bad", bad).error(), K::InvalidMetadata);
  EXPECT_FALSE(fs::exists(root / "bad"));
}

TEST(Acquisition, MetadataThatIsNotUtf8CannotBeRead) {
  ScratchDir root;
  fs::create_directory(root / "a");
  // The bytes 0xff and 0xfe never occur in UTF-8. The text reader reports this as an access error,
  // while metadata() turns the same failure into InvalidFormat, so callers see a different error
  // type depending on which one they use.
  acqtest::write_file(root / "a" / "metadata.yml", "params: \xff\xfe\n");
  auto acq = Acquisition::open(root / "a").value();
  EXPECT_EQ(acq.metadata_str().error(), AcquisitionError::access("failed to read metadata"));
  EXPECT_EQ(acq.metadata().error().kind(), tarn::MetadataError::Kind::InvalidFormat);
}

// The name comes from the path as given, not from the resolved directory. A trailing slash or "."
// is skipped, but a final ".." is not resolved and yields NoName.
TEST(Acquisition, NameIsTheLastComponentThatNamesSomething) {
  ScratchDir root;
  acqtest::make_acquisition(root / "run");
  fs::create_directory(root / "run" / "sub");
  acqtest::write_file(root / "run" / "sub" / "metadata.yml", "");
  // Linux file names are plain bytes, so this directory can exist and be opened. Only asking for
  // its name fails.
  fs::create_directory(root / "bad\xff");
  acqtest::write_file(root / "bad\xff" / "metadata.yml", "");

  // Each case sets exactly one of name and err; the loop dereferences err whenever name is empty.
  struct Case {
    fs::path path;
    std::optional<std::string> name;
    std::optional<tarn::AcquisitionNameError> err;
  };
  // The path ending in "sub/.." leads back to run, which has metadata, so it opens even though it
  // has no usable name.
  const Case cases[] = {
      {root / "run", "run", {}},
      {root.path().string() + "/run/", "run", {}},
      {root / "run" / ".", "run", {}},
      {root / "run" / "sub" / "..", {}, tarn::AcquisitionNameError::NoName},
      {root / "bad\xff", {}, tarn::AcquisitionNameError::NotUtf8},
  };
  for (const auto& c : cases) {
    auto acq = Acquisition::open(c.path);
    ASSERT_TRUE(acq) << c.path;
    auto name = acq->name();
    if (c.name) {
      EXPECT_EQ(name.value(), *c.name) << c.path;
    } else {
      EXPECT_EQ(name.error(), *c.err) << c.path;
    }
  }
  // Opening "." needs the process to stand inside an acquisition. The working directory belongs to
  // the whole process, so it is put back for the tests that follow.
  fs::path cwd = fs::current_path();
  fs::current_path(root.path() / "run");
  EXPECT_EQ(Acquisition::open(".").value().name().error(), tarn::AcquisitionNameError::NoName);
  fs::current_path(cwd);
}

// The listing order is the directory's own; both listings keep it and agree.
TEST(Acquisition, ListingsKeepAcquisitionsInDirectoryOrderAndSkipTheRest) {
  ScratchDir root;
  std::set<std::string> expected;
  // 45 entries are more than two batches of 20 and not a multiple of 20, so the asynchronous
  // listing must join several batches in order, the last one partly filled.
  for (int i = 0; i < 45; ++i) {
    auto name = "acq" + std::to_string(i);
    acqtest::make_acquisition(root / name);
    expected.insert(name);
  }
  fs::create_directory(root / "not_an_acq");
  acqtest::write_file(root / "a_file", "x");

  std::vector<std::string> listing_order;
  // Directory order is unspecified, so the expected order is read from the directory itself after
  // the last change to it, with the two decoys filtered out.
  for (const auto& e : fs::directory_iterator(root.path()))
    if (expected.count(e.path().filename().string()))
      listing_order.push_back(e.path().filename().string());

  auto names = [](const std::vector<Acquisition>& acqs) {
    std::vector<std::string> out;
    for (const auto& a : acqs) out.push_back(a.name().value());
    return out;
  };
  auto sync = tarn::list_acquisitions(root.path());
  EXPECT_EQ(names(sync), listing_order);

  tarn::Runtime rt(2, 4);
  // use_future turns the coroutine's result into a std::future. get() blocks this thread until the
  // listing ends and would rethrow an exception from it.
  auto async = boost::asio::co_spawn(rt.executor(),
                                     tarn::list_acquisitions_async(rt.blocking_pool(), root.path()),
                                     boost::asio::use_future)
                   .get();
  EXPECT_EQ(names(async), listing_order);
  // 45 splits into 20 + 20 + 5, and zero entries give no batch at all, not one batch of size zero.
  EXPECT_EQ(tarn::list_batch_sizes(45), (std::vector<std::size_t>{20, 20, 5}));
  EXPECT_TRUE(tarn::list_batch_sizes(0).empty());

  // A missing directory gives an empty list, not an error, in both forms of the listing.
  EXPECT_TRUE(tarn::list_acquisitions(root / "missing").empty());
  auto none =
      boost::asio::co_spawn(rt.executor(),
                            tarn::list_acquisitions_async(rt.blocking_pool(), root / "missing"),
                            boost::asio::use_future)
          .get();
  EXPECT_TRUE(none.empty());
}

TEST(Acquisition, TotalSizeCountsEveryFileBeneathWithoutFollowingLinks) {
  ScratchDir root;
  auto acq = acqtest::make_acquisition(root / "run");
  const auto meta = fs::file_size(root / "run" / "metadata.yml");
  fs::create_directories(root / "run" / "sub" / "deeper");
  acqtest::write_file(root / "run" / "sub" / "deeper" / "f", std::string(1000, 'x'));
  // This file lies outside the acquisition, so its 5000 bytes would appear in the total only if
  // the link were followed.
  acqtest::write_file(root / "big", std::string(5000, 'y'));
  fs::create_symlink(root / "big", root / "run" / "link");
  // A symbolic link's own size is the length of the target path stored in it, and that is what the
  // total must include.
  const auto link_len = (root / "big").string().size();
  EXPECT_EQ(acq.total_size().value(), meta + 1000 + link_len);

  // A chunk being written counts with its full pre-allocated length.
  auto writer =
      tarn::WriteChunkFileBuilder().metadata("m").capacity(100000).open(acq.path(), 0).value();
  ASSERT_TRUE(writer.write(acqtest::bytes("event")));
  // Its index entry waits until the event's bytes are in the file.
  EXPECT_EQ(acq.total_size().value(), meta + 1000 + link_len + 100000);
  // Truncating drops the unused capacity. What stays is 8 + 1 + 5 + 8 = 22 bytes, of which 1 is
  // the metadata "m" and 5 are the event "event".
  ASSERT_TRUE(writer.truncate());
  EXPECT_EQ(acq.total_size().value(), meta + 1000 + link_len + 8 + 1 + 5 + 8);

  fs::remove_all(root / "run");
  EXPECT_EQ(acq.total_size().error(), AcquisitionError::access("failed to read acquisition"));
}

TEST(Acquisition, MoveRenamesAndReportsFailuresByKind) {
  ScratchDir root;
  auto acq = acqtest::make_acquisition(root / "a");
  {
    // The inner scope destroys the writer before the chunk is read back and its directory is
    // moved.
    auto w = tarn::WriteChunkFileBuilder().metadata("m").open(acq.path(), 0).value();
    ASSERT_TRUE(w.write(acqtest::bytes("first")));
  }
  ASSERT_EQ(acq.len().value(), 1u);

  ASSERT_TRUE(acq.move_to(root / "b"));
  // The object follows its directory: after a successful move its path is the new one, and the
  // read of event 0 below goes through it.
  EXPECT_EQ(acq.path(), root / "b");
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_EQ(acq.get(0).value(), acqtest::bytes("first"));

  // The target holds a metadata.yml, and rename can replace a directory only when that directory
  // is empty.
  acqtest::make_acquisition(root / "full");
  EXPECT_EQ(acq.move_to(root / "full").error(), K::Unknown);                 // ENOTEMPTY
  EXPECT_EQ(acq.move_to(root / "no" / "such" / "dir").error(), K::Unknown);  // ENOENT
  // A failed move must leave the path alone, or the object would point at a place where its data
  // is not.
  EXPECT_EQ(acq.path(), root / "b");

  // Opened while the directory still exists, then left without it. A missing source gives
  // InvalidPath, whereas the missing target parent above gave Unknown, although the system reports
  // ENOENT for both.
  auto stale = Acquisition::open(root / "full").value();
  fs::remove_all(root / "full");
  EXPECT_EQ(stale.move_to(root / "elsewhere").error(), K::InvalidPath);
}

// Matching is case-sensitive and trims nothing, so a capital letter or a trailing space is enough
// to be rejected. For accepted names, to_string must return the same text.
TEST(MiscData, KindNamesAreExact) {
  struct Case {
    const char* text;
    std::optional<tarn::MiscDataKind> kind;
  };
  for (auto c : {Case{"readout_metadata", tarn::MiscDataKind::ReadoutMetadata},
                 Case{"pedestals_calibration", tarn::MiscDataKind::PedestalsCalibration},
                 Case{"timing_calibration", tarn::MiscDataKind::TimingCalibration},
                 Case{"adc2mv_calibration", tarn::MiscDataKind::Adc2mvCalibration},
                 Case{"Readout_metadata", std::nullopt}, Case{"timing_calibration ", std::nullopt},
                 Case{"", std::nullopt}, Case{"metadata.yml", std::nullopt}}) {
    auto kind = tarn::misc_data_kind_from_str(c.text);
    if (c.kind) {
      ASSERT_TRUE(kind) << c.text;
      EXPECT_EQ(*kind, *c.kind);
      EXPECT_EQ(tarn::to_string(*kind), c.text);
    } else {
      ASSERT_FALSE(kind) << c.text;
      EXPECT_EQ(kind.error().kind(), tarn::MetadataError::Kind::InvalidFormat);
    }
  }
}

TEST(MiscData, StoredAsWholeFilesNamedByKind) {
  ScratchDir root;
  auto acq = acqtest::make_acquisition(root / "run");
  using tarn::MiscDataKind;
  for (auto kind : tarn::kMiscDataKinds) EXPECT_EQ(acq.misc_data(kind).error(), K::NoSuchMiscData);

  ASSERT_TRUE(
      acq.set_misc_data(MiscDataKind::PedestalsCalibration, acqtest::bytes("long content")));
  // The second content is shorter on purpose. Writing "short" over "long content" without cutting
  // the file would leave "shortcontent".
  ASSERT_TRUE(acq.set_misc_data(MiscDataKind::PedestalsCalibration, acqtest::bytes("short")));
  EXPECT_EQ(acq.misc_data(MiscDataKind::PedestalsCalibration).value(), acqtest::bytes("short"));
  EXPECT_EQ(acqtest::read_file(root / "run" / "pedestals_calibration"), "short");

  // Stored empty content reads back as an empty value, which is distinct from NoSuchMiscData for a
  // kind that was never stored.
  ASSERT_TRUE(acq.set_misc_data(MiscDataKind::TimingCalibration, {}));
  EXPECT_TRUE(acq.misc_data(MiscDataKind::TimingCalibration).value().empty());
  // Misc data files are not chunks.
  EXPECT_EQ(acq.chunk_count(), 0u);

  // Something does exist under this name, so the error is an access error with the system's
  // reason, not NoSuchMiscData.
  fs::create_directory(root / "run" / "adc2mv_calibration");
  auto err = acq.misc_data(MiscDataKind::Adc2mvCalibration).error();
  EXPECT_EQ(err.kind(), K::AccessError);
  EXPECT_EQ(err.detail(), "Is a directory (os error 21)");

  // Writing misc data does not recreate a vanished acquisition directory.
  fs::remove_all(root / "run");
  EXPECT_EQ(acq.set_misc_data(MiscDataKind::ReadoutMetadata, acqtest::bytes("x")).error(),
            K::WriteError);
}

// A link or FIFO in place of a misc data file is reported, never followed or waited on; a
// write replaces the entry itself and leaves whatever a link pointed at untouched.
TEST(MiscData, OnlyRegularFilesAreReadAndWritesReplaceTheEntry) {
  using acqtest::Oddity;
  using tarn::MiscDataKind;
  ScratchDir root;
  auto acq = acqtest::make_acquisition(root / "run");
  const fs::path dir = acq.path();
  // This content ends up in pedestals_calibration.target, behind the link that replaces the file.
  // The check on that target after the writes shows whether a write went through the link.
  acqtest::write_file(dir / "pedestals_calibration", "not yours");
  acqtest::make_odd(dir / "pedestals_calibration", Oddity::Symlink);
  acqtest::make_odd(dir / "timing_calibration", Oddity::Fifo);

  // Opening a FIFO for reading normally blocks until a writer appears, so a read that does not
  // guard against it would hang here; hence the deadline.
  acqtest::within_deadline(root.path(), [&] {
    for (auto kind : {MiscDataKind::PedestalsCalibration, MiscDataKind::TimingCalibration}) {
      EXPECT_EQ(acqtest::error_of(acq.misc_data(kind)),
                tarn::AcquisitionError::access("not a regular file"))
          << tarn::to_string(kind);
    }
    EXPECT_TRUE(acq.set_misc_data(MiscDataKind::PedestalsCalibration, acqtest::bytes("new")));
    EXPECT_TRUE(acq.set_misc_data(MiscDataKind::TimingCalibration, acqtest::bytes("t")));
  });
  EXPECT_EQ(acqtest::read_file(dir / "pedestals_calibration.target"), "not yours");
  // symlink_status looks at the entry itself. A plain status call would follow a leftover link to
  // its regular target and pass.
  for (const char* name : {"pedestals_calibration", "timing_calibration"})
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
  EXPECT_EQ(acq.misc_data(MiscDataKind::PedestalsCalibration).value(), acqtest::bytes("new"));
  EXPECT_EQ(acq.misc_data(MiscDataKind::TimingCalibration).value(), acqtest::bytes("t"));

  // The metadata file likewise; the directory still counts as an acquisition.
  acqtest::make_odd(dir / "metadata.yml", Oddity::Symlink);
  // open needs metadata.yml only to resolve, which this link does. Reading is stricter and refuses
  // the link.
  ASSERT_TRUE(tarn::Acquisition::open(dir));
  EXPECT_EQ(acqtest::error_of(acq.metadata_str()),
            tarn::AcquisitionError::access("failed to read metadata"));
}

// A write that fails half way (here: the file size limit, as a full disk would) leaves the
// old content whole and no temporary file behind.
TEST(MiscData, AFailedWriteKeepsTheOldContentWhole) {
  ScratchDir root;
  auto acq = acqtest::make_acquisition(root / "run");
  const auto kind = tarn::MiscDataKind::PedestalsCalibration;
  // The old content is 64 KiB and the new one 1 MiB, with a limit of 16 KiB between start and
  // finish. Overwriting in place would therefore leave a damaged file.
  const tarn::Bytes old(64 * 1024, 'o');
  ASSERT_TRUE(acq.set_misc_data(kind, old));

  // The size limit and the signal setting apply to the whole process, and an unprivileged process
  // cannot raise a lowered hard limit again. A child takes both with it when it exits.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing
    rlimit limit{16 * 1024, 16 * 1024};
    // The child leaves only through _exit, which skips destructors, so it does not run the
    // ScratchDir cleanup the parent still depends on. Its checks are reported as exit codes: 1 and
    // 2 for the misc data write, 3 for setrlimit, 4 and 5 for create.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto written = acq.set_misc_data(kind, tarn::Bytes(1 << 20, 'n'));
    if (written || written.error() != K::WriteError) ::_exit(1);
    // The reason is that of the failed write, not of the clean-up after it.
    if (written.error().detail() != "File too large (os error 27)") ::_exit(2);
    // Creating an acquisition whose metadata cannot be written says so too.
    limit = {0, 0};
    // With a limit of zero the directory can still be made, but the first byte of metadata.yml
    // cannot be written.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto created = Acquisition::create(root / "full", acqtest::sample_metadata());
    if (created || created.error() != K::CreationError) ::_exit(4);
    ::_exit(created.error().detail() == "metadata.yml: File too large (os error 27)" ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this must hold before the status is read as
  // one.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(acq.misc_data(kind).value(), old);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(acq.path()))
    names.insert(e.path().filename().string());
  // Comparing the full set of names catches a leftover temporary file whatever it is called.
  EXPECT_EQ(names, (std::set<std::string>{"metadata.yml", "pedestals_calibration"}));
}

}  // namespace
