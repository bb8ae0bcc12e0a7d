// The request and reply models of the acquisition endpoints: how each is read from a query
// string (a field table, query_model.h) or JSON body, documented in the API document,
// rendered in log spans and written as JSON (a field table, reply_model.h).
// Thread safety: plain values.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <tl/expected.hpp>

#include "acq/misc_data.h"
#include "acq/parse/event.h"
#include "server/openapi.h"
#include "server/query_model.h"
#include "server/reply_model.h"
#include "server/request_decode.h"
#include "server/route.h"

namespace tarn::acquisition_api {

namespace json = boost::json;

// Example shown in the API document for parameters built with name_field. The move destination has
// its own example, run_002, so the documented source and destination differ.
inline constexpr std::string_view kExampleName = "run_001";

// A query parameter naming an acquisition.
template <class M, class V>
QueryField<M, V> name_field(V M::*member, std::string_view key, std::string_view description = {}) {
  // V is deduced from the member pointer, so the same helper serves plain string members, such as
  // AcquisitionName::name, and optional ones, such as OutputAcquisition::name.
  return query_field(member, key, description, openapi::name_schema(), json::string(kExampleName));
}

struct AcquisitionName {
  std::string name;

  static constexpr std::string_view query_model_name = "AcquisitionName";
  static auto query_fields() {
    return std::tuple{name_field(&AcquisitionName::name, "name", "Name of an acquisition")};
  }
};

// The metadata is carried as plain text and is not read as YAML here. A body can therefore decode
// into this model and still be refused later as BadInput.
struct AcquisitionMetadata {
  std::string metadata;

  static constexpr std::string_view schema_name = "AcquisitionMetadata";

  // Decoding stops at the first failure and returns its text: first the value as a whole must be
  // usable as fields, then `metadata` must be present as a string. No partly filled model is ever
  // returned.
  static tl::expected<AcquisitionMetadata, std::string> from_json(const json::value& value) {
    auto fields = JsonFields::of(value, "struct AcquisitionMetadata");
    if (!fields) return tl::unexpected(fields.error());
    auto metadata = fields->required<std::string>("metadata");
    if (!metadata) return tl::unexpected(metadata.error());
    return AcquisitionMetadata{std::move(*metadata)};
  }
  std::string debug() const {
    // Doubled braces print as single ones, and {:?} quotes and escapes the text. Multi-line YAML
    // therefore stays on one log line: a line break inside it appears as \n.
    return fmt::format("AcquisitionMetadata {{ metadata: {:?} }}", metadata);
  }
};

// Shared by the query table and the reply table below, so both document the field in the same
// words. `None` is wording only: a query with name=None carries a present, four-letter name and
// does not ask for "no target".
inline constexpr std::string_view kOutputNameText =
    "Name of the acquisition. If `None`, then there is no target.";

// Serves in both directions, as the query model that chooses the output and as the reply that
// reports it. A change to the member or its key therefore affects both.
struct OutputAcquisition {
  std::optional<std::string> name;

  static constexpr std::string_view query_model_name = "OutputAcquisition";
  static auto query_fields() {
    // A query cannot carry null: leaving the parameter out is how "no target" is asked for.
    return std::tuple{name_field(&OutputAcquisition::name, "name", kOutputNameText)};
  }

  static constexpr std::string_view reply_model_name = "OutputAcquisition";
  static constexpr std::string_view reply_description =
      "Schema/parameter model representing a target acquisition.";
  static auto reply_fields() {
    return std::tuple{reply_field(&OutputAcquisition::name, "name", kOutputNameText)};
  }
};

// Which details to compute; a flag counts only when present and true.
struct DetailFlags {
  // Each flag has three states: absent, false and true. Read them through wanted(), which folds
  // absent and false together; testing the optional itself would take an explicit false for a yes.
  std::optional<bool> path, metadata, len, chunk_count, total_size;

  static auto query_fields() {
    // The pointer type admits only optional<bool> members of DetailFlags, which is what lets the
    // helper give each entry the boolean schema.
    auto flag = [](std::optional<bool> DetailFlags::*member, std::string_view key,
                   std::string_view description) {
      return query_field(member, key, description, openapi::boolean_schema());
    };
    return std::tuple{
        flag(&DetailFlags::path, "path", "Whether to include the acquisition path"),
        flag(&DetailFlags::metadata, "metadata", "Whether to include the acquisition metadata"),
        flag(&DetailFlags::len, "len", "Whether to include the acquisition length"),
        flag(&DetailFlags::chunk_count, "chunk_count",
             "Whether to include the acquisition chunk count"),
        flag(&DetailFlags::total_size, "total_size",
             "Whether to include the acquisition total size"),
    };
  }
};

inline bool wanted(const std::optional<bool>& flag) { return flag.value_or(false); }

struct AcquisitionShowParams {
  std::string name;
  DetailFlags flags;

  static constexpr std::string_view query_model_name = "AcquisitionShowParams";
  static auto query_fields() {
    // The flags come in through the group's own table, so a flag added to
    // DetailFlags::query_fields reaches this model and AcquisitionShowAllParams without a change
    // to either.
    return std::tuple{name_field(&AcquisitionShowParams::name, "name"),
                      query_field_group(&AcquisitionShowParams::flags)};
  }
};

struct AcquisitionShowAllParams {
  DetailFlags flags;

  static constexpr std::string_view query_model_name = "AcquisitionShowAllParams";
  static auto query_fields() {
    return std::tuple{query_field_group(&AcquisitionShowAllParams::flags)};
  }
};

struct EventLocator {
  std::string acquisition;
  // Counted from zero, so an acquisition of 3 events has indexes 0 to 2, and 3 is answered as
  // NoSuchEvent.
  std::uint64_t index = 0;

  static constexpr std::string_view query_model_name = "EventLocator";
  static auto query_fields() {
    return std::tuple{
        name_field(&EventLocator::acquisition, "acquisition", "Name of the acquisition."),
        query_field(&EventLocator::index, "index", "Index of the event within the acquisition.",
                    openapi::unsigned_schema("int64"), 0),
    };
  }
};

// Every parameter may be left out: the newest event of the output, uncorrected.
struct ParsedEventLocator {
  std::optional<std::string> acquisition;
  // With 5 events, leaving this out means index 4. With none there is no newest event, and the
  // count minus one would wrap around in unsigned arithmetic, so that case has its own fault,
  // NoEvents.
  std::optional<std::uint64_t> index;
  // Kept as text, not as a boolean, so that an unexpected value can be taken as "no correction" by
  // wants_pedestals instead of having to be a valid boolean.
  std::optional<std::string> pedestals;

  static constexpr std::string_view query_model_name = "ParsedEventLocator";
  static auto query_fields() {
    return std::tuple{
        name_field(&ParsedEventLocator::acquisition, "acquisition",
                   "Name of the acquisition. Left out: the current output acquisition."),
        query_field(&ParsedEventLocator::index, "index",
                    "Index of the event within the acquisition. Left out: the newest event "
                    "(the event count minus one).",
                    openapi::unsigned_schema("int64"), 0),
        query_field(&ParsedEventLocator::pedestals, "pedestals",
                    "`true` or `1`: subtract the acquisition's stored pedestals when they are "
                    "usable. Anything else, or left out: no correction.",
                    openapi::string_schema(), "true"),
    };
  }
};

// Only these two texts ask for the correction; any other value is a plain "no".
inline bool wants_pedestals(const std::optional<std::string>& value) {
  // The presence test must come first, because an empty optional may not be dereferenced. The
  // comparison is exact, so "True" and "yes" both mean no correction.
  return value && (*value == "true" || *value == "1");
}

// JSON has no text for NaN or an infinity (pedestals may hold them): such a value is null.
inline json::value sample_value(float value) {
  // Widening to double is exact but can show more digits than expected: 0.1f becomes
  // 0.10000000149011612. Because null is possible, the schema of `data` has to stay nullable.
  return std::isfinite(value) ? json::value(static_cast<double>(value)) : json::value(nullptr);
}

// Keeps the position of every channel: a channel without values becomes an empty array and is not
// dropped, so the outer index remains the channel slot. For example, {{1, 2}, {}, {3}} becomes
// [[1,2],[],[3]].
template <class T, class Convert>
json::array per_channel_json(const PerChannel<T>& lists, Convert convert) {
  json::array out;
  out.reserve(lists.size());
  for (const auto& list : lists) {
    json::array values;
    values.reserve(list.size());
    for (const T& value : list) values.push_back(convert(value));
    out.push_back(std::move(values));
  }
  return out;
}

// Gives integer lists of different widths one JSON number kind. Use it only for values that cannot
// be negative: -1 would be written as 18446744073709551615.
inline json::value integer_value(auto value) {
  return json::value(static_cast<std::uint64_t>(value));
}

// Describes the shape that per_channel_json writes, an array per channel inside an outer array, so
// the two must change together. `item` is the schema of one innermost value.
inline json::object per_channel_schema(json::object item) {
  return json::object{{"type", "array"},
                      {"items", json::object{{"type", "array"}, {"items", std::move(item)}}}};
}

// One event in the parser's record form, with where it came from.
struct ParsedEvent {
  std::string acquisition;
  std::uint64_t index = 0;
  std::uint64_t event_count = 0;
  std::string model;
  // These three come from the params, while the lengths of the lists in the reply come from
  // `event` itself. per_channel_json does not compare the two.
  std::uint64_t channels = 0, windows = 0, samples = 0;
  // Can be false even when the client asked for the correction, namely when the stored pedestals
  // are not usable. It is how a client tells raw values in `data` from corrected ones.
  bool pedestals_applied = false;
  Event event;

  static constexpr std::string_view reply_model_name = "ParsedEvent";
  static constexpr std::string_view reply_description =
      "Schema for one parsed event: lists indexed by channel slot, as "
      "`tarnstore.Acquisition.parsed_event` gives them.";
  static auto reply_fields() {
    using E = ParsedEvent;
    return std::tuple{
        reply_field(&E::acquisition, "acquisition", "Name of the acquisition."),
        reply_field(&E::index, "index", "Index of the event within the acquisition."),
        reply_field(&E::event_count, "event_count", "Events in the acquisition when it was read."),
        reply_field(&E::model, "model", "Board model from the params."),
        reply_field(&E::channels, "channels", "Channel count from the params."),
        reply_field(&E::windows, "windows", "Window count from the params."),
        reply_field(&E::samples, "samples", "Samples per window from the params."),
        reply_field(&E::pedestals_applied, "pedestals_applied",
                    "Whether stored pedestals were subtracted from `data`."),
        reply_computed<E>(
            "data",
            "Sample values per channel, window by window in the order of `window_labels`; null "
            "where a value is not a finite number.",
            [](const E& v) { return json::value(per_channel_json(v.event.data, sample_value)); },
            per_channel_schema(openapi::nullable(json::object{{"type", "number"}}))),
        reply_computed<E>(
            "window_labels", "Labels of the windows read, per channel.",
            [](const E& v) {
              // integer_value is a template, so it cannot be passed by name for Convert to be
              // deduced; the lambda wraps it. sample_value is an ordinary function and is passed
              // directly.
              return json::value(
                  per_channel_json(v.event.window_labels, [](auto x) { return integer_value(x); }));
            },
            per_channel_schema(openapi::unsigned_schema("int32"))),
        reply_computed<E>(
            "time", "Position of each value on its channel's time axis.",
            [](const E& v) {
              return json::value(
                  per_channel_json(v.event.time, [](auto x) { return integer_value(x); }));
            },
            per_channel_schema(openapi::unsigned_schema("int32"))),
        reply_computed<E>(
            "timing",
            "Timing value per window and channel for models that report them "
            "(gralionv1_evalr2), else null.",
            [](const E& v) {
              // Null says that the model reports no timing, which an empty list would leave
              // unclear. The schema below is nullable for this case.
              if (!has_timing(v.event.kind)) return json::value(nullptr);
              return json::value(
                  per_channel_json(v.event.timing, [](auto x) { return integer_value(x); }));
            },
            openapi::nullable(per_channel_schema(openapi::unsigned_schema("int64")))),
    };
  }
};

struct MiscDataLocator {
  std::string acquisition;
  // Held as the client's text, not as a kind. A name outside the documented list is answered as
  // BadInput.
  std::string type;

  static constexpr std::string_view query_model_name = "MiscDataLocator";
  static auto query_fields() {
    json::array kinds;
    // The documented choices are built from kMiscDataKinds, so a kind added there appears in the
    // API document by itself. The example below takes element 0, so the list must not be empty.
    for (auto kind : kMiscDataKinds) kinds.emplace_back(to_string(kind));
    json::object type{{"type", "string"}, {"enum", std::move(kinds)}};
    return std::tuple{
        name_field(&MiscDataLocator::acquisition, "acquisition", "Name of the acquisition."),
        query_field(&MiscDataLocator::type, "type", "Name of the misc data type", std::move(type),
                    json::string(to_string(kMiscDataKinds[0]))),
    };
  }
};

struct AcquisitionMoveRequest {
  std::string source_name;
  std::string dest_name;

  static constexpr std::string_view query_model_name = "AcquisitionMoveRequest";
  static auto query_fields() {
    // The destination uses query_field directly because name_field would give it the same example
    // as the source.
    return std::tuple{
        name_field(&AcquisitionMoveRequest::source_name, "source_name",
                   "Name of the source acquisition"),
        query_field(&AcquisitionMoveRequest::dest_name, "dest_name",
                    "Name of the destination acquisition", openapi::name_schema(), "run_002"),
    };
  }
};

// The members pair one for one with the flags of DetailFlags, so a new detail needs a member and a
// table entry in both. An empty member means no value is given, which differs from a `len` of 0.
struct AcquisitionDetails {
  std::optional<std::string> path;
  std::optional<std::string> metadata;
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> total_size;

  static constexpr std::string_view reply_model_name = "AcquisitionDetails";
  static constexpr std::string_view reply_description =
      "Schema for information regarding an acquisition.";
  static auto reply_fields() {
    using D = AcquisitionDetails;
    return std::tuple{reply_field(&D::path, "path"), reply_field(&D::metadata, "metadata"),
                      reply_field(&D::len, "len"), reply_field(&D::chunk_count, "chunk_count"),
                      reply_field(&D::total_size, "total_size")};
  }
};

// Name -> details, in listing order (the key order is not promised to clients).
struct AllAcquisitionDetails {
  // A vector of pairs keeps the order in which entries are added and does not reject duplicates.
  // Whoever fills it must add each name once, since the names become the keys of one JSON object.
  std::vector<std::pair<std::string, AcquisitionDetails>> entries;

  static constexpr std::string_view reply_model_name = "AllAcquisitionDetails";
  static constexpr std::string_view reply_description =
      "Schema for information about all acquisitions.";
  // The entries are themselves the reply, with no wrapping key: clients see {"run_001": {...}} and
  // not an `entries` field.
  static constexpr auto reply_value = &AllAcquisitionDetails::entries;
};

struct AcquisitionList {
  std::vector<std::string> acquisitions;

  static constexpr std::string_view reply_model_name = "AcquisitionList";
  static constexpr std::string_view reply_description = "Schema for listing acquisition names.";
  static auto reply_fields() {
    // Unlike the reply above, the names sit under a key, so an empty root gives an object holding
    // an empty `acquisitions` list.
    return std::tuple{reply_field(&AcquisitionList::acquisitions, "acquisitions",
                                  "Names of available acquisitions in the root directory of the "
                                  "server.")};
  }
};

}  // namespace tarn::acquisition_api
