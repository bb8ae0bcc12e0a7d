// Error values of the acquisition storage library.
//
// `AcquisitionError` is what every directory, chunk and misc-data operation reports: a kind
// with a fixed display text (`message`) and a carried text that the display text leaves out:
// for `AccessError` its own text, for the other kinds the system's explanation of the failure
// when there is one ("No space left on device"), so that a full disk is told from a refused
// file without changing the kind or its fixed text. `diagnostic` is the rendering used in
// logs: the kind name, for `AccessError` the carried text in parentheses and double quotes,
// for the other kinds ": " and the explanation when there is one. Equality ignores the
// explanation of the kinds other than `AccessError`. With fmt, `{}` gives the display text and
// `{:?}` the diagnostic rendering.
//
// `ChunkExists` is reported by a chunk writer asked to open a chunk number whose files are
// already on disk: recorded events are never written over.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"

namespace tarn {

enum class AcquisitionErrorKind : std::uint8_t {
  InvalidPath,
  AlreadyExists,
  CreationError,
  AccessError,
  IndexOutOfBounds,
  FullChunk,
  WriteError,
  MetadataMissing,
  MetadataAlreadyWritten,
  InvalidMetadata,
  NoSuchMiscData,
  Unknown,
  ChunkExists,
};

class AcquisitionError {
 public:
  using Kind = AcquisitionErrorKind;

  // Implicit so that `return tl::unexpected(AcquisitionError::Kind::FullChunk)` reads well.
  AcquisitionError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  AcquisitionError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static AcquisitionError access(std::string text) {
    AcquisitionError e(Kind::AccessError);
    e.detail_ = std::move(text);
    return e;
  }
  // `kind` caused by the failed system call that left `err` in errno (0: no reason known).
  static AcquisitionError os(Kind kind, int err);

  Kind kind() const { return kind_; }
  // The carried text: always there for `AccessError`; for the other kinds the system's
  // explanation, empty when the failure was not a system call's.
  const std::string& detail() const { return detail_; }
  std::string_view message() const;
  std::string diagnostic() const;

  friend bool operator==(const AcquisitionError& a, const AcquisitionError& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::AccessError || a.detail_ == b.detail_);
  }
  friend bool operator==(const AcquisitionError& a, Kind k) { return a.kind_ == k; }

 private:
  Kind kind_;
  std::string detail_;
};

std::string_view message(AcquisitionErrorKind kind);
// The kind's name, e.g. "IndexOutOfBounds".
std::string_view kind_name(AcquisitionErrorKind kind);

// Failure to turn text into `Metadata` (or to read it at all). `Yaml` carries the YAML
// reader's or writer's own explanation in `detail`; the display text never includes it.
enum class MetadataErrorKind : std::uint8_t { InvalidFormat, Yaml };

class MetadataError {
 public:
  using Kind = MetadataErrorKind;

  MetadataError(Kind kind, std::string detail = {})  // NOLINT(google-explicit-constructor)
      : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string_view message() const;
  std::string diagnostic() const;

  friend bool operator==(const MetadataError& a, Kind k) { return a.kind_ == k; }

 private:
  Kind kind_;
  std::string detail_;
};

// Why an acquisition path has no usable name.
enum class AcquisitionNameError : std::uint8_t { NoName, NotUtf8 };
std::string_view message(AcquisitionNameError e);

}  // namespace tarn

namespace tarn::detail {
// Shared by the fmt formatters below: `{}` selects the display text, `{:?}` the diagnostic.
struct DisplayOrDebugFormatter {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for an error value");
    return it;
  }
};
}  // namespace tarn::detail

template <>
struct fmt::formatter<tarn::AcquisitionError> : tarn::detail::DisplayOrDebugFormatter {
  template <class Ctx>
  auto format(const tarn::AcquisitionError& e, Ctx& ctx) const {
    return debug ? fmt::format_to(ctx.out(), "{}", e.diagnostic())
                 : fmt::format_to(ctx.out(), "{}", e.message());
  }
};

template <>
struct fmt::formatter<tarn::MetadataError> : tarn::detail::DisplayOrDebugFormatter {
  template <class Ctx>
  auto format(const tarn::MetadataError& e, Ctx& ctx) const {
    return debug ? fmt::format_to(ctx.out(), "{}", e.diagnostic())
                 : fmt::format_to(ctx.out(), "{}", e.message());
  }
};
