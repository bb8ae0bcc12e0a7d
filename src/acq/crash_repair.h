// Repairs of what a killed process leaves in an output root, so that it never blocks a later
// recording, create or write.
//
// `repair_for_writing` readies an acquisition for a new writer. Of the chunks, in number order
// up to the first number without either file:
//  - both files there: an index ending in part of an entry loses that part, and the data file
//    is cut back to the end of its last listed event (`cut_chunk_to_content`);
//  - a data file without its index (killed between creating the two), when it is the last
//    chunk: without events beyond its header and metadata it is removed; otherwise those
//    unlisted bytes cannot be listed safely, so they are cut off and an empty index is made,
//    keeping the header and metadata. Before another chunk it is left alone (warned);
//  - an index without its data file: removed when it lists nothing, else left alone (warned).
// A chunk file that is not a regular file ends the scan untouched: readers refuse it.
// Stale temporary files are removed as by `remove_stale_temporaries`.
//
// Stale means: a temporary file of `replace_whole_file` made by this process, by a process
// that no longer runs, or of the older form that names no process; and a directory
// ".tarn-new-<pid>-<n>" of `Acquisition::create` whose process is not this one and no longer
// runs. A temporary file of this process is stale only because its writes hold the root's
// namespace lock (`namespace_mutex`) while it exists: the functions below that remove such
// files require that lock, so a write in progress in this process is never touched. Files of
// a live other process are never touched either.
//
// Each function returns what it did (one `Repair` per file touched or left in doubt), in the
// order done, for the caller to log (`describe`, at WARN when `warning`). Nothing fails as a
// whole: a step that fails is reported as `Failed` with the system's reason and the rest goes
// on.
//
// Thread safety: blocking file work; the locking is stated per function.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

struct Repair {
  enum class Action : std::uint8_t {
    CutDataTail,           // a data file's bytes after its last listed event cut off
    CutPartialEntry,       // the part of an index entry at the end of an index cut off
    AddedEmptyIndex,       // a last data file without index: cut to its header, empty index made
    RemovedLoneData,       // a last data file without index and without events: removed
    RemovedEmptyIndex,     // an index without data file that lists nothing: removed
    KeptOrphanIndex,       // an index without data file that lists events: left as it is
    KeptDataWithoutIndex,  // a data file without index before other chunks: left as it is
    RemovedTemporary,      // a stale temporary file of `replace_whole_file`
    RemovedStaging,        // a stale staging directory of `Acquisition::create`
    Failed,                // a repair that could not be done: `reason` says what and why
  };
  Action action;
  std::filesystem::path path;
  // The chunk number, for the actions on chunk files.
  std::uint64_t chunk = 0;
  // The bytes cut off or removed (for a directory: those of the files beneath it).
  std::uint64_t bytes = 0;
  std::string reason;

  bool warning() const;
  // One log line: what was found, what was done and how many bytes it took.
  std::string describe() const;
};

// Readies the acquisition `dir` for a writer (see above). Requires the namespace lock of the
// root holding `dir` and that no writer has a chunk of it open.
std::vector<Repair> repair_for_writing(const std::filesystem::path& dir);

// Removes the stale temporary files directly inside `dir`. Requires the namespace lock of the
// root holding `dir`.
std::vector<Repair> remove_stale_temporaries(const std::filesystem::path& dir);

// Removes the stale staging directories directly inside `root`. Requires `root`'s namespace
// lock.
std::vector<Repair> remove_stale_staging(const std::filesystem::path& root);

// The sweep made when the acquisitions of `root` are listed: the stale staging directories of
// `root` and the stale temporary files of each acquisition directly inside it. Takes `root`'s
// namespace lock only if it is free, and does nothing (nullopt) when it is not: a listing never
// waits behind a write, and what is left now goes at a later sweep.
std::optional<std::vector<Repair>> sweep_output_root(const std::filesystem::path& root);

}  // namespace tarn
