// The parsed form of one stored event, common to every board model, and parsing errors.
//
// Every field is a list indexed by channel slot (one list per slot, empty for a channel
// without data). For each channel, `data` holds the sample values window by window in the
// order of its `window_labels`, and `time` the position of each value on the channel's time
// axis. `timing` has slots only for models that report per-window timing values (gralionv1);
// for every other model it is empty.
//
// `EventKind` names the record type of each model (`type_name`, e.g. "Falkenv3Event"); the
// fields are the same for all of them.
//
// Thread safety: plain values; `set_time_axis` is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tarn {

enum class ParsingError : std::uint8_t {
  InvalidParameters,
  UnexpectedLength,
  InvalidChannel,
  InvalidWindowLabel,
  MissingData,
  UnsupportedModel,
  Unknown,
};
std::string_view message(ParsingError e);
// The kind's name, e.g. "UnexpectedLength".
std::string_view kind_name(ParsingError e);

enum class EventKind : std::uint8_t {
  Falkenv3,
  Falkenv3S,
  Belmorv3,
  Corvix,
  Dunmerev2,
  Gralionv1,
  Hestrav1,
  Ivorel16,
  Jastel96,
};
std::string_view type_name(EventKind kind);
// Whether records of `kind` carry per-window timing values.
constexpr bool has_timing(EventKind kind) { return kind == EventKind::Gralionv1; }

template <class T>
using PerChannel = std::vector<std::vector<T>>;

struct Event {
  EventKind kind = EventKind::Falkenv3;
  PerChannel<float> data;
  PerChannel<std::uint16_t> window_labels;
  PerChannel<std::uint16_t> time;
  PerChannel<std::uint32_t> timing;

  // Empties the record and gives it `slots` empty lists per field (`timing` only for kinds
  // that have it). Inner lists keep their capacity, so a reused record allocates little.
  void reset(EventKind new_kind, std::size_t slots);
};

// Appends to each channel's `time` list, for every window label L of the channel in order,
// the times r * samples + s (s = 0 .. samples - 1), where r is L's distance from the
// channel's first label going forward on the ring of `windows` windows. Arithmetic wraps at
// 16 bits. Channels 0 .. channels - 1 must all have slots in both lists, else `MissingData`.
tl::expected<void, ParsingError> set_time_axis(PerChannel<std::uint16_t>& time,
                                               const PerChannel<std::uint16_t>& window_labels,
                                               std::uint64_t channels, std::uint64_t windows,
                                               std::uint64_t samples);

}  // namespace tarn
