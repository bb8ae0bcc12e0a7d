// The request and reply models of the acquisition endpoints: how each is read from a query
// string (a field table, query_model.h) or JSON body, documented in the API document,
// rendered in log spans and written as JSON.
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

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include "acq/misc_data.h"
#include "acq/parse/event.h"
#include "server/openapi.h"
#include "server/query_model.h"
#include "server/request_decode.h"
#include "server/route.h"

namespace tarn::acquisition_api {

namespace json = boost::json;

inline json::value nullable_string(const std::optional<std::string>& value) {
  return value ? json::value(*value) : json::value(nullptr);
}

inline json::value nullable_count(const std::optional<std::uint64_t>& value) {
  return value ? json::value(*value) : json::value(nullptr);
}

inline constexpr std::string_view kExampleName = "run_001";

// A query parameter naming an acquisition.
template <class M, class V>
QueryField<M, V> name_field(V M::*member, std::string_view key, std::string_view description = {}) {
  return query_field(member, key, description, openapi::name_schema(), json::string(kExampleName));
}

struct AcquisitionName {
  std::string name;

  static constexpr std::string_view query_model_name = "AcquisitionName";
  static auto query_fields() {
    return std::tuple{name_field(&AcquisitionName::name, "name", "Name of an acquisition")};
  }
};

struct AcquisitionMetadata {
  std::string metadata;

  static constexpr std::string_view schema_name = "AcquisitionMetadata";

  static tl::expected<AcquisitionMetadata, std::string> from_json(const json::value& value) {
    auto fields = JsonFields::of(value, "struct AcquisitionMetadata");
    if (!fields) return tl::unexpected(fields.error());
    auto metadata = fields->required<std::string>("metadata");
    if (!metadata) return tl::unexpected(metadata.error());
    return AcquisitionMetadata{std::move(*metadata)};
  }
  std::string debug() const {
    return fmt::format("AcquisitionMetadata {{ metadata: {:?} }}", metadata);
  }
};

struct OutputAcquisition {
  std::optional<std::string> name;

  static constexpr std::string_view query_model_name = "OutputAcquisition";
  static auto query_fields() {
    // A query cannot carry null: leaving the parameter out is how "no target" is asked for.
    return std::tuple{name_field(&OutputAcquisition::name, "name",
                                 "Name of the acquisition. If `None`, then there is no target.")};
  }
};

inline void tag_invoke(json::value_from_tag, json::value& out, const OutputAcquisition& v) {
  out = json::object{{"name", nullable_string(v.name)}};
}

// Which details to compute; a flag counts only when present and true.
struct DetailFlags {
  std::optional<bool> path, metadata, len, chunk_count, total_size;

  static auto query_fields() {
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
  std::optional<std::uint64_t> index;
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
  return value && (*value == "true" || *value == "1");
}

// One event in the parser's record form, with where it came from.
struct ParsedEvent {
  std::string acquisition;
  std::uint64_t index = 0;
  std::uint64_t event_count = 0;
  std::string model;
  std::uint64_t channels = 0, windows = 0, samples = 0;
  bool pedestals_applied = false;
  Event event;
};

// JSON has no text for NaN or an infinity (pedestals may hold them): such a value is null.
inline json::value sample_value(float value) {
  return std::isfinite(value) ? json::value(static_cast<double>(value)) : json::value(nullptr);
}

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

inline void tag_invoke(json::value_from_tag, json::value& out, const ParsedEvent& v) {
  const auto integer = [](auto value) { return json::value(static_cast<std::uint64_t>(value)); };
  const Event& e = v.event;
  out = json::object{
      {"acquisition", v.acquisition},
      {"index", v.index},
      {"event_count", v.event_count},
      {"model", v.model},
      {"channels", v.channels},
      {"windows", v.windows},
      {"samples", v.samples},
      {"pedestals_applied", v.pedestals_applied},
      {"data", per_channel_json(e.data, sample_value)},
      {"window_labels", per_channel_json(e.window_labels, integer)},
      {"time", per_channel_json(e.time, integer)},
      {"timing", has_timing(e.kind) ? json::value(per_channel_json(e.timing, integer))
                                    : json::value(nullptr)},
  };
}

struct MiscDataLocator {
  std::string acquisition;
  std::string type;

  static constexpr std::string_view query_model_name = "MiscDataLocator";
  static auto query_fields() {
    json::array kinds;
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
    return std::tuple{
        name_field(&AcquisitionMoveRequest::source_name, "source_name",
                   "Name of the source acquisition"),
        query_field(&AcquisitionMoveRequest::dest_name, "dest_name",
                    "Name of the destination acquisition", openapi::name_schema(), "run_002"),
    };
  }
};

struct AcquisitionDetails {
  std::optional<std::string> path;
  std::optional<std::string> metadata;
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> total_size;
};

inline json::object to_json(const AcquisitionDetails& v) {
  return json::object{{"path", nullable_string(v.path)},
                      {"metadata", nullable_string(v.metadata)},
                      {"len", nullable_count(v.len)},
                      {"chunk_count", nullable_count(v.chunk_count)},
                      {"total_size", nullable_count(v.total_size)}};
}

inline void tag_invoke(json::value_from_tag, json::value& out, const AcquisitionDetails& v) {
  out = to_json(v);
}

// Name -> details, in listing order (the key order is not promised to clients).
struct AllAcquisitionDetails {
  std::vector<std::pair<std::string, AcquisitionDetails>> entries;
};

inline void tag_invoke(json::value_from_tag, json::value& out, const AllAcquisitionDetails& v) {
  json::object o;
  for (const auto& [name, details] : v.entries) o[name] = to_json(details);
  out = std::move(o);
}

struct AcquisitionList {
  std::vector<std::string> acquisitions;
};

inline void tag_invoke(json::value_from_tag, json::value& out, const AcquisitionList& v) {
  json::array names;
  names.reserve(v.acquisitions.size());
  for (const auto& name : v.acquisitions) names.emplace_back(name);
  out = json::object{{"acquisitions", std::move(names)}};
}

}  // namespace tarn::acquisition_api
