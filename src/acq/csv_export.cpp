/*
 * Turns parsed events into CSV text, either in memory or in a series of files. An export checks
 * the metadata, model and name first, then cuts the index list into groups; for each group it
 * opens the file, reads the corrected events and writes them through a `CsvSink`. A group's events
 * are all held in memory before the header is written, because the columns depend on which
 * channels have values in any of them. `events_to_csv` runs the same writing code over a sink
 * without a descriptor, so both routes give the same text.
 */
#include "acq/csv_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "acq/board_models.h"
#include "acq/event_rows.h"
#include "acq/parse/parser.h"

namespace tarn {

std::string_view message(ExportErrorKind kind) {
  switch (kind) {
    case ExportErrorKind::InvalidPath: return "invalid path";
    case ExportErrorKind::AccessDenied: return "file access was denied";
    case ExportErrorKind::InvalidFormat: return "invalid format";
    case ExportErrorKind::InvalidOptions:
      return "specified options are invalid for the data being exported";
    case ExportErrorKind::Csv: return "error occurred while exporting as csv";
    case ExportErrorKind::Parsing: return "error occurred while parsing";
    case ExportErrorKind::AcquisitionAccess: return "error occurred while accessing acquisition";
    case ExportErrorKind::Unknown: return "unknown";
  }
  // Reached for a value that is none of the enumerators, which a cast can produce.
  return "unknown";
}

// Qualified because the member's own name hides the free function here.
std::string_view ExportError::message() const { return tarn::message(kind_); }

char* format_float(char* out, float value) {
  // Whole numbers of the sample range are the common case and need no float formatting.
  if (value >= 0.0f && value <= 16777216.0f) {
    auto whole = static_cast<std::uint32_t>(value);
    // Negative zero compares equal to 0 but would lose its sign as an integer, so it goes on to
    // the fixed form, which gives "-0".
    if (static_cast<float>(whole) == value && !(whole == 0 && std::signbit(value)))
      return std::to_chars(out, out + kMaxFloatText, whole).ptr;
  }
  if (std::isfinite(value) && std::fabs(value) >= 16777216.0f) {
    // Beyond 2^24 every float is a whole number, and the fixed form of the exact value is
    // as long as the shortest digits padded with zeros; the latter is the text people
    // expect (15000000000, not 15000000512). Expand the shortest scientific form.
    char sci[32];
    // For 1.5e10f this gives "1.5e+10": two digits and exponent 10, so 10 + 1 - 2 = 9 zeros are
    // added to "15".
    char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    char* e = std::find(sci, end, 'e');
    int exponent = 0;
    // `from_chars` does not accept a leading plus sign, so it is stepped over.
    std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
    char* o = out;
    int digits = 0;
    for (char* p = sci; p < e; ++p) {
      if (*p == '-' || (*p >= '0' && *p <= '9')) *o++ = *p;
      digits += (*p >= '0' && *p <= '9');
    }
    if (digits <= exponent + 1) return std::fill_n(o, exponent + 1 - digits, '0');
  }
  // Takes fractions, negative numbers of smaller size, NaN and infinities. It writes from `out`
  // again, so anything the expansion above left there is overwritten.
  return std::to_chars(out, out + kMaxFloatText, value, std::chars_format::fixed).ptr;
}

namespace {

// Where CSV text goes: a memory buffer that a file, if any, receives in large blocks.
class CsvSink {
 public:
  static constexpr std::size_t kFlushAt = 1 << 16;

  // A descriptor of -1 means memory only. For a file, the extra 4096 bytes leave room for the row
  // that crosses the flush mark, so the buffer seldom has to grow.
  explicit CsvSink(int fd = -1) : fd_(fd) { buf_.reserve(fd >= 0 ? kFlushAt + 4096 : 0); }

  std::string& buffer() { return buf_; }

  // Hands the buffered text to the file when enough has gathered (files only).
  bool maybe_flush() { return fd_ < 0 || buf_.size() < kFlushAt || flush(); }

  // Loops because `write` may take only part of the buffer. On failure the reason is kept in
  // `error_` and the buffer is not cleared, so the export has to end there. Without a file the
  // text simply stays in the buffer.
  bool flush() {
    if (fd_ < 0) return true;
    std::size_t done = 0;
    while (done < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 also counts as failure; retrying it could loop forever.
      if (n <= 0) {
        error_ = n < 0 ? std::strerror(errno) : "short write";
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    buf_.clear();
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::string buf_;
  std::string error_;
};

void append_number(std::string& out, float v) {
  char tmp[kMaxFloatText];
  out.append(tmp, format_float(tmp, v));
}

void append_uint(std::string& out, std::uint64_t v) {
  char tmp[24];
  out.append(tmp, std::to_chars(tmp, tmp + sizeof tmp, v).ptr);
}

// The column order here must match the cells `write_event` puts out: three per channel, or four
// with timing.
void write_header(CsvSink& sink, const std::vector<std::size_t>& channels, bool timing) {
  std::string& out = sink.buffer();
  out += "acq_num,evt_num";
  for (std::size_t c : channels) {
    fmt::format_to(std::back_inserter(out), ",windnum_ch{0},data_ch{0},time_ch{0}", c);
    if (timing) fmt::format_to(std::back_inserter(out), ",timing_ch{}", c);
  }
  out += '\n';
}

// `position` is the event's place among the records of this file, not its index in the
// acquisition, so evt_num starts at 0 in each file and closes up over events left out.
bool write_event(CsvSink& sink, const Params& params, const Event& record,
                 const std::vector<std::size_t>& channels, std::size_t position, bool timing) {
  const std::uint64_t samples = params.samples;
  // Data and time hold one value per row of a channel, labels and timing one per window of
  // `samples` rows.
  const EventRows layout = event_rows(record, channels, samples);
  const std::uint64_t rows = layout.rows;
  const auto& columns = layout.channels;

  std::string prefix = "0,";
  append_uint(prefix, position);
  std::string& out = sink.buffer();
  for (std::uint64_t r = 0; r < rows; ++r) {
    out += prefix;
    for (const auto& col : columns) {
      // A channel without values, or one whose first row is still to come, gets empty cells so
      // that later channels stay under their headings.
      if (!col.present || r < col.start) {
        out.append(timing ? ",,,," : ",,,");
        continue;
      }
      // Position within the channel's own lists. With 1024 samples and a start of 1024, row 2100
      // has q = 1076, which is window 1 of that channel. A list that ends early leaves its cell
      // empty, while the comma is still written.
      const std::uint64_t q = r - col.start;
      out += ',';
      if (q / samples < col.labels->size()) append_uint(out, (*col.labels)[q / samples]);
      out += ',';
      if (q < col.data->size()) append_number(out, (*col.data)[q]);
      out += ',';
      if (q < col.time->size()) append_uint(out, (*col.time)[q]);
      if (timing) {
        out += ',';
        if (q / samples < col.timing->size())
          append_number(out, static_cast<float>((*col.timing)[q / samples]));
      }
    }
    out += '\n';
    if (!sink.maybe_flush()) return false;
  }
  return true;
}

// Channels are gathered over all records before the first row, so that each row has the same
// columns. The final flush writes out what never reached the flush mark; false means the sink
// holds the reason.
bool write_csv(CsvSink& sink, std::span<const Event> records, const Params& params) {
  const bool timing = model_has_timing(params);
  const auto channels = export_channels(records);
  write_header(sink, channels, timing);
  for (std::size_t i = 0; i < records.size(); ++i)
    if (!write_event(sink, params, records[i], channels, i, timing)) return false;
  return sink.flush();
}

// Shifts progress from one group to the whole export: 5 done in the group starting at 1000 is
// reported as 1005. The inner observer's answer is passed back, so a stop request still gets
// through.
class OffsetObserver final : public SeriesObserver {
 public:
  OffsetObserver(SeriesObserver* inner, std::uint64_t offset) : inner_(inner), offset_(offset) {}
  void skipped(const SkippedEvent& event) override { inner_->skipped(event); }
  bool advanced(std::uint64_t done) override { return inner_->advanced(offset_ + done); }

 private:
  SeriesObserver* inner_;
  std::uint64_t offset_;
};

// Closes the descriptor on each way out of `export_chunk`. Copying is disabled because two owners
// would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string events_to_csv(std::span<const Event> records, const Params& params) {
  CsvSink sink;
  // The result can be ignored: a sink without a file has no write that could fail.
  write_csv(sink, records, params);
  return std::move(sink.buffer());
}

tl::expected<void, ExportError> export_chunk(const Acquisition& acq,
                                             std::span<const std::uint64_t> group,
                                             const Corrections& corrections,
                                             const std::filesystem::path& file,
                                             SeriesObserver* observer, bool* stopped) {
  // Truncating: a shorter export must not leave the tail of an older, longer file behind.
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    // Saved at once, since later library calls may change errno.
    const int err = errno;
    if (err == ENOENT)
      return tl::unexpected(ExportError(ExportErrorKind::InvalidPath, std::strerror(err)));
    if (err == EACCES || err == EPERM)
      return tl::unexpected(ExportError(ExportErrorKind::AccessDenied, std::strerror(err)));
    return tl::unexpected(ExportError(ExportErrorKind::Unknown, std::strerror(err)));
  }

  std::vector<Event> records;
  records.reserve(group.size());
  Corrected events(acq, group, corrections, observer);
  while (auto next = events.next())
    if (*next) records.push_back(std::move(**next));
  // A stopped group is still written below, with the events read so far.
  if (stopped) *stopped = events.stopped();

  CsvSink sink(fd.get());
  if (!write_csv(sink, records, corrections.params))
    return tl::unexpected(ExportError(ExportErrorKind::Csv, sink.error()));
  return {};
}

tl::expected<void, ExportError> export_csv_from_acq(
    const Acquisition& acq, std::span<const std::uint64_t> indices, const Corrections& corrections,
    const std::filesystem::path& out_dir, std::size_t group_size, SeriesObserver* observer) {
  auto metadata = acq.metadata();
  if (!metadata)
    return tl::unexpected(
        ExportError(ExportErrorKind::AcquisitionAccess, metadata.error().diagnostic()));
  // Comes after the metadata check, so unreadable metadata is an error even for an empty list.
  if (indices.empty()) return {};
  if (auto kind = event_kind_of_model(metadata->params.model); !kind)
    return tl::unexpected(
        ExportError(ExportErrorKind::Parsing, std::string(kind_name(kind.error()))));
  auto name = acq.name();
  if (!name)
    return tl::unexpected(
        ExportError(ExportErrorKind::InvalidPath, std::string(message(name.error()))));
  // A group size of 0 would never advance the loop below.
  if (group_size == 0) group_size = kCsvGroupSize;

  // 2500 indices in groups of 1000 start at 0, 1000 and 2000, and the last file covers the
  // remaining 500. When a group fails, the files finished before it stay on disk.
  for (std::size_t k = 0, first = 0; first < indices.size(); ++k, first += group_size) {
    const auto group = indices.subspan(first, std::min(group_size, indices.size() - first));
    const auto file = out_dir / fmt::format("{} (chunk {}).csv", *name, k);
    // The observer counts indices over the whole export, not per file.
    OffsetObserver offset(observer, first);
    bool stopped = false;
    if (auto ok =
            export_chunk(acq, group, corrections, file, observer ? &offset : nullptr, &stopped);
        !ok)
      return ok;
    // Ending early at the observer's wish counts as success.
    if (stopped) break;
  }
  return {};
}

}  // namespace tarn
