#include "server/openapi.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace tarn::openapi {

namespace json = boost::json;
namespace http = boost::beast::http;

json::object operation_object(const Operation& operation) {
  json::object out;
  out["tags"] = json::array{json::value(operation.tag)};
  out["summary"] = operation.summary;
  if (!operation.description.empty()) out["description"] = operation.description;
  out["operationId"] = operation.operation_id;
  if (!operation.parameters.empty()) out["parameters"] = operation.parameters;
  if (!operation.request_body.is_null()) out["requestBody"] = operation.request_body;
  json::object responses;
  for (const auto& response : operation.responses) {
    json::object entry;
    entry["description"] = response.description;
    if (!response.schema.is_null()) {
      json::object media;
      media["schema"] = response.schema;
      json::object content;
      content[response.content_type] = std::move(media);
      entry["content"] = std::move(content);
    }
    responses[response.status] = std::move(entry);
  }
  out["responses"] = std::move(responses);
  return out;
}

json::object build_document(const std::vector<PathOperation>& operations,
                            const json::object& schemas) {
  // Operations grouped by tag, tags in name order; stable within a tag.
  std::vector<const PathOperation*> ordered;
  ordered.reserve(operations.size());
  for (const auto& op : operations) ordered.push_back(&op);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return a->operation->tag < b->operation->tag;
  });

  json::object paths;
  std::vector<std::string> tags;
  for (const auto* op : ordered) {
    auto& item = paths[op->path];
    if (!item.is_object()) item = json::object{};
    std::string method(http::to_string(op->method));
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    item.as_object()[method] = operation_object(*op->operation);
    if (tags.empty() || tags.back() != op->operation->tag) tags.push_back(op->operation->tag);
  }

  json::object doc;
  doc["openapi"] = "3.0.3";
  json::object info;
  info["title"] = kTitle;
  info["description"] = "Backend server for Tarnlink: drives one digitizer board link and "
                        "records its events to disk.";
  info["contact"] = json::object{{"name", "Tarnwick maintainers"},
                                 {"email", "maintainers@tarnwick.invalid"}};
  info["license"] = json::object{{"name", ""}};
  info["version"] = kVersion;
  doc["info"] = std::move(info);
  doc["paths"] = std::move(paths);
  json::object components;
  components["schemas"] = schemas;
  doc["components"] = std::move(components);
  json::array tag_list;
  for (const auto& tag : tags) tag_list.push_back(json::object{{"name", tag}});
  doc["tags"] = std::move(tag_list);
  return doc;
}

json::object schema_ref(std::string_view name) {
  return json::object{{"$ref", "#/components/schemas/" + std::string(name)}};
}

json::object query_parameter(std::string_view name, json::value schema, bool required,
                             std::string_view description) {
  json::object out;
  out["name"] = name;
  out["in"] = "query";
  if (!description.empty()) out["description"] = description;
  out["required"] = required;
  out["schema"] = std::move(schema);
  return out;
}

json::object request_body(json::value schema, std::string_view content_type,
                          std::string_view description) {
  json::object out;
  if (!description.empty()) out["description"] = description;
  json::object content;
  content[content_type] = json::object{{"schema", std::move(schema)}};
  out["content"] = std::move(content);
  out["required"] = true;
  return out;
}

Operation operation(std::string_view tag, std::string id, std::string summary,
                    std::string_view details, std::vector<ApiResponse> responses) {
  std::string description = details.empty() ? summary : fmt::format("{}\n\n{}", summary, details);
  return Operation{.operation_id = std::move(id),
                   .tag = std::string(tag),
                   .summary = std::move(summary),
                   .description = std::move(description),
                   .responses = std::move(responses)};
}

json::object object_schema(std::string_view description, json::object properties,
                           json::array required) {
  json::object schema;
  schema["type"] = "object";
  if (!description.empty()) schema["description"] = description;
  if (!required.empty()) schema["required"] = std::move(required);
  schema["properties"] = std::move(properties);
  return schema;
}

json::object described(json::object schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

json::object nullable(json::object schema) {
  schema["nullable"] = true;
  return schema;
}

json::object string_schema() { return json::object{{"type", "string"}}; }

json::object boolean_schema() { return json::object{{"type", "boolean"}}; }

json::object unsigned_schema(std::string_view format) {
  return json::object{{"type", "integer"}, {"format", format}, {"minimum", 0}};
}

}  // namespace tarn::openapi
