/*
 * Maps the storage library's error values to text: fixed display texts, kind names and the longer
 * diagnostic form for logs. The display texts depend on the kind alone, while the diagnostics
 * build on the kind name and add the carried detail where there is one. `AcquisitionError::os` is
 * where a system error number becomes that detail.
 */
#include "acq/error.h"

#include <cstring>

#include <fmt/format.h>

namespace tarn {

std::string_view message(AcquisitionErrorKind kind) {
  using K = AcquisitionErrorKind;
  // There is no default case, so a compiler that checks switches over enums can point out a kind
  // added without a text.
  switch (kind) {
    case K::InvalidPath: return "invalid path";
    case K::AlreadyExists: return "already exists";
    case K::CreationError: return "cannot create acquisition";
    case K::AccessError: return "cannot access some portion of the acquisition";
    case K::IndexOutOfBounds: return "bad event index";
    case K::FullChunk: return "chunk is full";
    case K::WriteError: return "failed to write data";
    case K::MetadataMissing: return "metadata must be written before events";
    case K::MetadataAlreadyWritten: return "cannot write metadata twice";
    case K::InvalidMetadata: return "invalid metadata";
    case K::NoSuchMiscData: return "invalid calibration type";
    case K::Unknown: return "unknown";
    case K::ChunkExists: return "chunk files already exist";
  }
  return "unknown";
}

std::string_view kind_name(AcquisitionErrorKind kind) {
  using K = AcquisitionErrorKind;
  switch (kind) {
    case K::InvalidPath: return "InvalidPath";
    case K::AlreadyExists: return "AlreadyExists";
    case K::CreationError: return "CreationError";
    case K::AccessError: return "AccessError";
    case K::IndexOutOfBounds: return "IndexOutOfBounds";
    case K::FullChunk: return "FullChunk";
    case K::WriteError: return "WriteError";
    case K::MetadataMissing: return "MetadataMissing";
    case K::MetadataAlreadyWritten: return "MetadataAlreadyWritten";
    case K::InvalidMetadata: return "InvalidMetadata";
    case K::NoSuchMiscData: return "NoSuchMiscData";
    case K::Unknown: return "Unknown";
    case K::ChunkExists: return "ChunkExists";
  }
  return "Unknown";
}

std::string_view AcquisitionError::message() const { return tarn::message(kind_); }

AcquisitionError AcquisitionError::os(Kind kind, int err) {
  // An `err` of 0 leaves the detail empty, and `diagnostic` then gives the bare kind name.
  AcquisitionError e(kind);
  if (err != 0) {
    char buf[256];
    // The returned pointer may refer to `buf` or to a static string; assigning it copies the text
    // before `buf` goes away.
    e.detail_ = ::strerror_r(err, buf, sizeof buf);  // GNU variant: may ignore buf
  }
  return e;
}

// `{:?}` quotes and escapes the text, so a line break in it cannot split a log line. A full disk
// during a write reads "WriteError: No space left on device".
std::string AcquisitionError::diagnostic() const {
  std::string out = kind_ == Kind::AccessError ? fmt::format("AccessError({:?})", detail_)
                                               : std::string(kind_name(kind_));
  if (kind_ != Kind::AccessError && !detail_.empty()) {
    out += ": ";
    out += detail_;
  }
  return out;
}

std::string_view MetadataError::message() const {
  return kind_ == Kind::InvalidFormat ? "invalid metadata format" : "failed to serialized";
}

// `InvalidFormat` is rendered without its detail, even when one was given.
std::string MetadataError::diagnostic() const {
  if (kind_ == Kind::InvalidFormat) return "InvalidFormat";
  return fmt::format("Yaml({:?})", detail_);
}

std::string_view message(AcquisitionNameError e) {
  return e == AcquisitionNameError::NoName ? "could not get acquisition name"
                                           : "invalid acquisition name";
}

}  // namespace tarn
