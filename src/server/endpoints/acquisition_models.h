// The request and reply models of the acquisition endpoints: how each is read from a query
// string or JSON body, documented in the API document, rendered in log spans (`debug`) and
// written as JSON.
// Thread safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include "acq/misc_data.h"
#include "server/openapi.h"
#include "server/request_decode.h"
#include "server/route.h"

namespace tarn::acquisition_api {

namespace json = boost::json;

inline std::string debug_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({:?})", *value) : std::string("None");
}

inline std::string debug_flag(const std::optional<bool>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

inline json::value nullable_string(const std::optional<std::string>& value) {
  return value ? json::value(*value) : json::value(nullptr);
}

inline json::value nullable_count(const std::optional<std::uint64_t>& value) {
  return value ? json::value(*value) : json::value(nullptr);
}

inline constexpr std::string_view kExampleName = "run_001";

// A query parameter naming an acquisition.
inline json::object name_parameter(std::string_view key, bool required,
                                   std::string_view description = {}) {
  return openapi::with_example(
      openapi::query_parameter(key, openapi::name_schema(), required, description), json::string(kExampleName));
}

struct AcquisitionName {
  std::string name;

  static tl::expected<AcquisitionName, std::string> from_query(const QueryParams& q) {
    auto name = q.required<std::string>("name");
    if (!name) return tl::unexpected(name.error());
    return AcquisitionName{std::move(*name)};
  }
  static json::array openapi_parameters() {
    return json::array{name_parameter("name", true, "Name of an acquisition")};
  }
  std::string debug() const { return fmt::format("AcquisitionName {{ name: {:?} }}", name); }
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

  static tl::expected<OutputAcquisition, std::string> from_query(const QueryParams& q) {
    auto name = q.optional<std::string>("name");
    if (!name) return tl::unexpected(name.error());
    return OutputAcquisition{std::move(*name)};
  }
  static json::array openapi_parameters() {
    // A query cannot carry null: leaving the parameter out is how "no target" is asked for.
    return json::array{
        name_parameter("name", false, "Name of the acquisition. If `None`, then there is no target.")};
  }
  std::string debug() const {
    return fmt::format("OutputAcquisition {{ name: {} }}", debug_text(name));
  }
};

inline void tag_invoke(json::value_from_tag, json::value& out, const OutputAcquisition& v) {
  out = json::object{{"name", nullable_string(v.name)}};
}

// Which details to compute; a flag counts only when present and true.
struct DetailFlags {
  std::optional<bool> path, metadata, len, chunk_count, total_size;

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDocs{{
      {"path", "Whether to include the acquisition path"},
      {"metadata", "Whether to include the acquisition metadata"},
      {"len", "Whether to include the acquisition length"},
      {"chunk_count", "Whether to include the acquisition chunk count"},
      {"total_size", "Whether to include the acquisition total size"},
  }};

  static tl::expected<DetailFlags, std::string> from_query(const QueryParams& q) {
    DetailFlags flags;
    std::optional<bool>* slots[] = {&flags.path, &flags.metadata, &flags.len, &flags.chunk_count,
                                    &flags.total_size};
    for (std::size_t i = 0; i < kDocs.size(); ++i) {
      auto value = q.optional<bool>(kDocs[i].first);
      if (!value) return tl::unexpected(value.error());
      *slots[i] = *value;
    }
    return flags;
  }
  static void add_parameters(json::array& parameters) {
    for (const auto& [name, text] : kDocs) {
      parameters.push_back(openapi::query_parameter(name, openapi::boolean_schema(), false, text));
    }
  }
  std::string debug_fields() const {
    return fmt::format("path: {}, metadata: {}, len: {}, chunk_count: {}, total_size: {}",
                       debug_flag(path), debug_flag(metadata), debug_flag(len),
                       debug_flag(chunk_count), debug_flag(total_size));
  }
};

inline bool wanted(const std::optional<bool>& flag) { return flag.value_or(false); }

struct AcquisitionShowParams {
  std::string name;
  DetailFlags flags;

  static tl::expected<AcquisitionShowParams, std::string> from_query(const QueryParams& q) {
    auto name = q.required<std::string>("name");
    if (!name) return tl::unexpected(name.error());
    auto flags = DetailFlags::from_query(q);
    if (!flags) return tl::unexpected(flags.error());
    return AcquisitionShowParams{std::move(*name), *flags};
  }
  static json::array openapi_parameters() {
    json::array parameters{name_parameter("name", true)};
    DetailFlags::add_parameters(parameters);
    return parameters;
  }
  std::string debug() const {
    return fmt::format("AcquisitionShowParams {{ name: {:?}, {} }}", name, flags.debug_fields());
  }
};

struct AcquisitionShowAllParams {
  DetailFlags flags;

  static tl::expected<AcquisitionShowAllParams, std::string> from_query(const QueryParams& q) {
    auto flags = DetailFlags::from_query(q);
    if (!flags) return tl::unexpected(flags.error());
    return AcquisitionShowAllParams{*flags};
  }
  static json::array openapi_parameters() {
    json::array parameters;
    DetailFlags::add_parameters(parameters);
    return parameters;
  }
  std::string debug() const {
    return fmt::format("AcquisitionShowAllParams {{ {} }}", flags.debug_fields());
  }
};

struct EventLocator {
  std::string acquisition;
  std::uint64_t index = 0;

  static tl::expected<EventLocator, std::string> from_query(const QueryParams& q) {
    auto acquisition = q.required<std::string>("acquisition");
    if (!acquisition) return tl::unexpected(acquisition.error());
    auto index = q.required<std::uint64_t>("index");
    if (!index) return tl::unexpected(index.error());
    return EventLocator{std::move(*acquisition), *index};
  }
  static json::array openapi_parameters() {
    return json::array{
        name_parameter("acquisition", true, "Name of the acquisition."),
        openapi::with_example(
            openapi::query_parameter("index", openapi::unsigned_schema("int64"), true,
                                     "Index of the event within the acquisition."),
            0),
    };
  }
  std::string debug() const {
    return fmt::format("EventLocator {{ acquisition: {:?}, index: {} }}", acquisition, index);
  }
};

struct MiscDataLocator {
  std::string acquisition;
  std::string type;

  static tl::expected<MiscDataLocator, std::string> from_query(const QueryParams& q) {
    auto acquisition = q.required<std::string>("acquisition");
    if (!acquisition) return tl::unexpected(acquisition.error());
    auto type = q.required<std::string>("type");
    if (!type) return tl::unexpected(type.error());
    return MiscDataLocator{std::move(*acquisition), std::move(*type)};
  }
  static json::array openapi_parameters() {
    json::array kinds;
    for (auto kind : kMiscDataKinds) kinds.emplace_back(to_string(kind));
    json::object type{{"type", "string"}, {"enum", std::move(kinds)}};
    return json::array{
        name_parameter("acquisition", true, "Name of the acquisition."),
        openapi::with_example(
            openapi::query_parameter("type", std::move(type), true, "Name of the misc data type"),
            json::string(to_string(kMiscDataKinds[0]))),
    };
  }
  std::string debug() const {
    return fmt::format("MiscDataLocator {{ acquisition: {:?}, type: {:?} }}", acquisition, type);
  }
};

struct AcquisitionMoveRequest {
  std::string source_name;
  std::string dest_name;

  static tl::expected<AcquisitionMoveRequest, std::string> from_query(const QueryParams& q) {
    auto source = q.required<std::string>("source_name");
    if (!source) return tl::unexpected(source.error());
    auto dest = q.required<std::string>("dest_name");
    if (!dest) return tl::unexpected(dest.error());
    return AcquisitionMoveRequest{std::move(*source), std::move(*dest)};
  }
  static json::array openapi_parameters() {
    return json::array{
        name_parameter("source_name", true, "Name of the source acquisition"),
        openapi::with_example(
            openapi::query_parameter("dest_name", openapi::name_schema(), true,
                                     "Name of the destination acquisition"),
            "run_002"),
    };
  }
  std::string debug() const {
    return fmt::format("AcquisitionMoveRequest {{ source_name: {:?}, dest_name: {:?} }}",
                       source_name, dest_name);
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
