/*
 * Renders declared operations as one OpenAPI 3.0.3 JSON document. Work falls into two phases: the
 * document_* functions, through add_rejection, complete an Operation in place, and build_document
 * then reads the finished operations and renders each one through operation_object and
 * response_object. The document holds copies, so a response or body added to an Operation after
 * build_document has run does not show up in it. The remaining functions return small schema
 * objects by value, which callers nest inside one another. No state is kept between calls.
 */
#include "server/openapi.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "server/request_error.h"

namespace tarn::openapi {

namespace json = boost::json;
namespace http = boost::beast::http;

namespace {

// Needs exactly three characters, so "200" and a word such as "default" both give false, and
// response_object then adds no error body for them.
bool is_error_status(std::string_view status) {
  return status.size() == 3 && (status[0] == '4' || status[0] == '5');
}

// Reads left to right, so "408" goes 4, 40, 408. The caller must pass decimal digits only: nothing
// is checked here, and an empty text gives 0.
unsigned status_number(std::string_view status) {
  unsigned n = 0;
  for (char c : status) n = n * 10 + static_cast<unsigned>(c - '0');
  return n;
}

// Builds the content map by precedence: an explicit schema wins, and only without one does an
// error status get the shared JSON error body. The plain-text form is independent of that choice,
// so one status can list both application/json and text/plain.
json::object response_object(const ApiResponse& response) {
  json::object entry;
  entry["description"] = response.description;
  json::object content;
  if (!response.schema.is_null()) {
    content[response.content_type] = json::object{{"schema", response.schema}};
  } else if (response.error_body && is_error_status(response.status)) {
    content["application/json"] =
        json::object{{"schema", error_schema(status_number(response.status))}};
  }
  if (response.plain_text) {
    content["text/plain"] = json::object{{"schema", string_schema()}};
  }
  // A response without a body, such as a 204 with no schema, has no "content" key at all rather
  // than an empty object.
  if (!content.empty()) entry["content"] = std::move(content);
  return entry;
}

// The pointer aims into operation.responses, so it is valid only until that vector grows.
// add_rejection keeps to this by returning before its push_back whenever something was found.
ApiResponse* find_response(Operation& operation, std::string_view status) {
  for (auto& response : operation.responses) {
    if (response.status == status) return &response;
  }
  return nullptr;
}

}  // namespace

json::object operation_object(const Operation& operation) {
  json::object out;
  out["tags"] = json::array{json::value(operation.tag)};
  out["summary"] = operation.summary;
  if (!operation.description.empty()) out["description"] = operation.description;
  out["operationId"] = operation.operation_id;
  if (!operation.parameters.empty()) out["parameters"] = operation.parameters;
  if (!operation.request_body.is_null()) out["requestBody"] = operation.request_body;
  // In status order, however they were declared and added.
  std::vector<const ApiResponse*> ordered;
  for (const auto& response : operation.responses) ordered.push_back(&response);
  // The sort compares text, which matches numeric order for three-digit statuses: 200, 413, 400
  // becomes 200, 400, 413. Being stable, it keeps entries with equal status in declaration order,
  // and the assignment below then lets the last of them win.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->status < b->status; });
  json::object responses;
  for (const auto* response : ordered) responses[response->status] = response_object(*response);
  out["responses"] = std::move(responses);
  return out;
}

// The first description given for a status stays: after document_query, a JSON body's 400 changes
// nothing in the text.
void add_rejection(Operation& operation, std::string_view status, std::string_view description,
                   bool plain_text) {
  if (ApiResponse* listed = find_response(operation, status)) {
    // The flag is only ever switched on, so a later call with plain_text false cannot remove a
    // text/plain form already documented.
    listed->plain_text = listed->plain_text || plain_text;
    return;
  }
  // With error_body off, a status known only from a rejection is not documented with a JSON error
  // body that no handler sends.
  operation.responses.push_back(ApiResponse{.status = std::string(status),
                                            .description = std::string(description),
                                            .error_body = false,
                                            .plain_text = plain_text});
}

void document_query(Operation& operation) {
  add_rejection(operation, "400",
                "The query string does not fit the parameters (a required one missing or "
                "repeated, a value of the wrong type or out of range)");
}

// A request body declared beforehand is kept and `schema` is dropped, but the refusals are added
// in both cases.
void document_json_body(Operation& operation, json::value schema) {
  if (operation.request_body.is_null()) operation.request_body = request_body(std::move(schema));
  document_json_refusals(operation);
}

void document_json_refusals(Operation& operation) {
  add_rejection(operation, "400", "The request body is not JSON");
  add_rejection(operation, "413", "The request body is larger than the server accepts");
  add_rejection(operation, "415", "The request body is not declared as `application/json`");
  add_rejection(operation, "422", "The JSON request body does not have the documented shape");
}

void document_raw_body(Operation& operation) {
  add_rejection(operation, "413", "The request body is larger than the server accepts");
}

// Walks the RequestError values from 0 to kRequestErrorCount - 1, which relies on the enumerators
// being contiguous from zero. Numbers and messages are collected in the same pass, so entries at
// the same index in the two enums belong to the same kind.
json::object error_schema(unsigned status) {
  json::array ids;
  json::array messages;
  for (std::size_t i = 0; i < kRequestErrorCount; ++i) {
    const auto kind = static_cast<RequestError>(i);
    // The qualification is needed because the parameter `status` hides the function of that name.
    if (static_cast<unsigned>(tarn::status(kind)) != status) continue;
    ids.push_back(error_id(kind));
    messages.push_back(json::string(message(kind)));
  }
  json::object id_schema{{"type", "integer"}};
  json::object message_schema = string_schema();
  // When no kind has this status the enums are left out, leaving any integer and any string valid;
  // an empty enum would match nothing.
  if (!ids.empty()) {
    id_schema["enum"] = std::move(ids);
    message_schema["enum"] = std::move(messages);
  }
  json::object detail_schema = described(
      string_schema(),
      "Why this request was refused: which input and what is wrong with it, or what the "
      "server or the system reported; the message itself when there is nothing more to say. "
      "For people to read: the text may change between versions.");
  auto schema = object_schema("The failure: its kind's number and fixed message, and why.",
                              json::object{{"error_id", std::move(id_schema)},
                                           {"message", std::move(message_schema)},
                                           {"detail", std::move(detail_schema)}},
                              json::array{"error_id", "message", "detail"});
  // Closes the object, so a field added to the error body must be added here too, or strict
  // clients will reject the response.
  schema["additionalProperties"] = false;
  return schema;
}

// Leaves error_body at its default of true, so response_object gives the 408 the JSON error
// schema.
ApiResponse timeout_response(std::string description) {
  return ApiResponse{.status = "408", .description = std::move(description)};
}

// Works on pointers into `operations`, and through them to each Operation, so all of these must
// stay alive and unchanged during the call.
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
    // A path seen for the first time starts as null and becomes an object here; a further method
    // on that path joins the same object instead of replacing it.
    if (!item.is_object()) item = json::object{};
    std::string method(http::to_string(op->method));
    // OpenAPI keys are lower case while Beast spells verbs in upper case, so GET becomes "get".
    // The lambda takes unsigned char because std::tolower is undefined for negative values.
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    item.as_object()[method] = operation_object(*op->operation);
    // Comparing with the last tag alone is enough to avoid duplicates, since the sort has put
    // equal tags next to each other.
    if (tags.empty() || tags.back() != op->operation->tag) tags.push_back(op->operation->tag);
  }

  json::object doc;
  doc["openapi"] = "3.0.3";
  json::object info;
  info["title"] = kTitle;
  info["description"] =
      "Backend server for Tarnlink: drives one digitizer board link and "
      "records its events to disk.";
  info["contact"] =
      json::object{{"name", "Tarnwick maintainers"}, {"email", "maintainers@tarnwick.invalid"}};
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

// The name is inserted as given and must be a key of the `schemas` passed to build_document for
// the reference to resolve.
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
  // Written out because OpenAPI treats a request body as optional by default.
  out["required"] = true;
  return out;
}

Operation operation(std::string_view tag, std::string id, std::string summary,
                    std::string_view details, std::vector<ApiResponse> responses) {
  // Must be built before `summary` is moved from below. Summary "List" with details "Sorted."
  // gives "List", a blank line, then "Sorted."; without details it is the summary alone.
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
  // Left out when empty because OpenAPI 3.0 requires this array to have at least one element.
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

// The pattern enforces whole bytes, so "abc" fails and "" passes. The minimum length counts
// characters, not bytes: min_bytes 3 gives minLength 6.
json::object hex_schema(std::size_t min_bytes) {
  json::object schema{{"type", "string"}, {"pattern", "^([0-9a-fA-F]{2})*$"}};
  if (min_bytes > 0) schema["minLength"] = 2 * min_bytes;
  return schema;
}

// The pattern has three cases: a first character other than a dot, one dot followed by a non-dot
// (".x"), and two dots followed by at least one more character ("..x" or "..."). "." and ".." fit
// none of them.
json::object name_schema() {
  // Written without look-ahead so that every regular-expression dialect reads it alike.
  return json::object{
      {"type", "string"},
      {"minLength", 1},
      {"maxLength", 255},
      {"pattern", "^([^./\\x00][^/\\x00]*|\\.[^./\\x00][^/\\x00]*|\\.\\.[^/\\x00]+)$"}};
}

json::object with_example(json::object object, json::value example) {
  object["example"] = std::move(example);
  return object;
}

json::object boolean_schema() { return json::object{{"type", "boolean"}}; }

// The formats are signed in OpenAPI, so the minimum of 0 is what rules out negative values.
json::object unsigned_schema(std::string_view format) {
  return json::object{{"type", "integer"}, {"format", format}, {"minimum", 0}};
}

}  // namespace tarn::openapi
