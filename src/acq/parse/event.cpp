/*
 * Supplies the fixed strings for the error and kind enums, and two steps that parsers put around
 * their own decoding. `Event::reset` first gives a record its empty lists, then the parser fills
 * `window_labels` and `data`, and `set_time_axis` last derives `time` from the finished labels. It
 * appends to `time`, so on a reused record a skipped reset would leave the old times in front.
 */
#include "acq/parse/event.h"

namespace tarn {

std::string_view message(ParsingError e) {
  switch (e) {
    case ParsingError::InvalidParameters: return "provided parameters are invalid";
    case ParsingError::UnexpectedLength: return "unexpected length of data";
    case ParsingError::InvalidChannel: return "invalid channel number";
    case ParsingError::InvalidWindowLabel: return "invalid window label";
    case ParsingError::MissingData: return "required data missing when parsing";
    case ParsingError::UnsupportedModel: return "data is from an unsupported board model";
    case ParsingError::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new enumerator lacks a string.
  return "unknown";
}

std::string_view kind_name(ParsingError e) {
  switch (e) {
    case ParsingError::InvalidParameters: return "InvalidParameters";
    case ParsingError::UnexpectedLength: return "UnexpectedLength";
    case ParsingError::InvalidChannel: return "InvalidChannel";
    case ParsingError::InvalidWindowLabel: return "InvalidWindowLabel";
    case ParsingError::MissingData: return "MissingData";
    case ParsingError::UnsupportedModel: return "UnsupportedModel";
    case ParsingError::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string_view type_name(EventKind kind) {
  switch (kind) {
    case EventKind::Falkenv3: return "Falkenv3Event";
    case EventKind::Falkenv3S: return "Falkenv3SEvent";
    case EventKind::Belmorv3: return "Belmorv3Event";
    case EventKind::Corvix: return "CorvixEvent";
    case EventKind::Dunmerev2: return "Dunmerev2Event";
    case EventKind::Gralionv1: return "Gralionv1Event";
    case EventKind::Hestrav1: return "Hestrav1Event";
    case EventKind::Ivorel16: return "Ivorel16Event";
    case EventKind::Jastel96: return "Jastel96Event";
  }
  return "Event";
}

namespace {
template <class T>
void reset_lists(PerChannel<T>& lists, std::size_t slots) {
  // Surplus lists go first, so only those that stay are cleared; `clear` keeps their capacity, and
  // the last resize adds empty lists if slots are missing.
  if (lists.size() > slots) lists.resize(slots);
  for (auto& l : lists) l.clear();
  lists.resize(slots);
}
}  // namespace

void Event::reset(EventKind new_kind, std::size_t slots) {
  kind = new_kind;
  reset_lists(data, slots);
  reset_lists(window_labels, slots);
  reset_lists(time, slots);
  // Zero slots destroys the inner timing lists, so their capacity is lost when a record changes to
  // a kind without timing.
  reset_lists(timing, has_timing(new_kind) ? slots : 0);
}

tl::expected<void, ParsingError> set_time_axis(PerChannel<std::uint16_t>& time,
                                               const PerChannel<std::uint16_t>& window_labels,
                                               std::uint64_t channels, std::uint64_t windows,
                                               std::uint64_t samples) {
  // Checked before the first write, so a failure leaves `time` unchanged.
  if (channels > window_labels.size() || channels > time.size())
    return tl::unexpected(ParsingError::MissingData);
  // Cutting both to 16 bits does not alter the result, since the times wrap modulo 65536 anyway.
  const auto ring = static_cast<std::uint16_t>(windows);
  const auto per_window = static_cast<std::uint16_t>(samples);
  for (std::uint64_t i = 0; i < channels; ++i) {
    const auto& labels = window_labels[i];
    if (labels.empty()) continue;
    auto& out = time[i];
    std::uint64_t added;
    const std::uint16_t first = labels.front();
    // Guards the resize below: a wrapped product would size the list too small for the writes
    // through `p`.
    if (!__builtin_mul_overflow(labels.size(), samples, &added) &&
        added <= out.max_size() - out.size()) {
      // Sized once and written through a pointer, so that the inner loop vectorises.
      std::size_t at = out.size();
      out.resize(at + added);
      std::uint16_t* p = out.data() + at;
      for (std::uint16_t label : labels) {
        // With ring 512 and labels 510, 511, 0, r is 0, 1, 2; at 64 samples the windows start at
        // 0, 64, 128. Distance is taken from the first label only, so a repeated label gets the
        // same times again.
        auto r = static_cast<std::uint16_t>(label >= first ? label - first : label + ring - first);
        auto base = static_cast<std::uint16_t>(r * per_window);
        for (std::uint64_t s = 0; s < samples; ++s)
          *p++ = static_cast<std::uint16_t>(base + static_cast<std::uint16_t>(s));
      }
      continue;
    }
    // Same arithmetic for sizes the single resize cannot take; `push_back` checks each growth
    // itself.
    for (std::uint16_t label : labels) {
      auto r = static_cast<std::uint16_t>(label >= first ? label - first : label + ring - first);
      auto base = static_cast<std::uint16_t>(r * per_window);
      for (std::uint64_t s = 0; s < samples; ++s)
        out.push_back(static_cast<std::uint16_t>(base + static_cast<std::uint16_t>(s)));
    }
  }
  return {};
}

}  // namespace tarn
