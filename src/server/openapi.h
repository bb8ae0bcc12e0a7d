// The OpenAPI 3.0 description of the HTTP API: how an operation is declared, and the
// document built from the operations that the router serves.
//
// An `Operation` is declared once with its route (route.h); `build_document` lists each
// one under the path and method it is served on, grouped by tag (tags in name order,
// operations in declaration order within a tag), with the component schemas that the
// resources registered. The helpers build the small JSON pieces operations are made of.
//
// The document is meant to be the whole truth for a client that generates requests from
// it: every status an operation can answer is listed with the media types it comes in
// (the JSON error body of a handler's RequestError, the plain-text rejections of the input
// decoders), and input schemas state what the server refuses (lengths, patterns, ranges).
// Input kinds (route.h) document their own rejections through `document_*` below, so an
// endpoint lists only what its handler decides.
// Thread safety: values and pure functions only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tarn::openapi {

inline constexpr std::string_view kTitle = "tarnserve";
inline constexpr std::string_view kVersion = "0.2.10";

// One documented response of an operation.
struct ApiResponse {
  std::string status{};  // "200", "400", ...
  std::string description{};
  boost::json::value schema = nullptr;  // the content of a success; null: none
  std::string content_type = "application/json";
  // An error status (4xx, 5xx) without a schema comes with the JSON error body of a
  // RequestError, unless only the HTTP layer answers it.
  bool error_body = true;
  // The status may also come as a plain-text rejection of an input decoder.
  bool plain_text = false;
};

// The documented side of one endpoint.
struct Operation {
  std::string operation_id{};
  std::string tag{};
  std::string summary{};
  std::string description{};
  // Parameter objects; route.h adds those of the endpoint's query model after these.
  boost::json::array parameters{};
  // A Request Body object, or null; route.h fills it from a JSON input model when null.
  boost::json::value request_body = nullptr;
  std::vector<ApiResponse> responses{};
};

// An operation together with where it is served.
struct PathOperation {
  boost::beast::http::verb method;
  std::string path;
  const Operation* operation;
};

// Adds a status that the input decoders or the HTTP layer answer before any handler runs:
// a status the operation already lists gains the plain-text media type (when
// `plain_text`), a new one is listed with `description`.
void add_rejection(Operation& operation, std::string_view status, std::string_view description,
                   bool plain_text = true);

// What each input kind can be refused with.
void document_query(Operation& operation);  // 400
// The JSON request body (unless one is documented already) and its refusals.
void document_json_body(Operation& operation, boost::json::value schema);
// The refusals of a JSON body: 400 (not JSON), 413 (too large), 415 (not declared as
// JSON), 422 (JSON of the wrong shape).
void document_json_refusals(Operation& operation);
void document_raw_body(Operation& operation);  // 413

// The error body of the RequestError kinds answered with `status`.
boost::json::object error_schema(unsigned status);

// A worker that did not answer within its request limit.
ApiResponse timeout_response(std::string description = "A worker did not answer in time");

// The whole document: info, paths, components.schemas and tags.
boost::json::object build_document(const std::vector<PathOperation>& operations,
                                   const boost::json::object& schemas);

// The Operation object of one operation, as it appears in the document.
boost::json::object operation_object(const Operation& operation);

// {"$ref": "#/components/schemas/<name>"}
boost::json::object schema_ref(std::string_view name);

// A query Parameter object.
boost::json::object query_parameter(std::string_view name, boost::json::value schema, bool required,
                                    std::string_view description = {});

// A required Request Body object with one content type.
boost::json::object request_body(boost::json::value schema,
                                 std::string_view content_type = "application/json",
                                 std::string_view description = {});

// Simple schemas: {"type": "string"}, and integers with their format and minimum.
boost::json::object string_schema();
// Hexadecimal text, two digits per byte; `min_bytes` 0 admits the empty text.
boost::json::object hex_schema(std::size_t min_bytes = 0);
// One plain path component: not empty, not "." or "..", no '/' or NUL, at most 255 bytes.
boost::json::object name_schema();
boost::json::object boolean_schema();
boost::json::object unsigned_schema(std::string_view format);  // "int32" or "int64"

// An operation under `tag`; its description is the summary, followed by `details` (after a
// blank line) when there are some.
Operation operation(std::string_view tag, std::string id, std::string summary,
                    std::string_view details, std::vector<ApiResponse> responses);

// {"type": "object"} with a description and required list when not empty, then properties.
boost::json::object object_schema(std::string_view description, boost::json::object properties,
                                  boost::json::array required = {});

// `schema` with a "description", or marked "nullable" (OpenAPI 3.0's way of allowing null).
boost::json::object described(boost::json::object schema, std::string_view description);
// `parameter` (or a schema) with an "example" that the interactive page fills in.
boost::json::object with_example(boost::json::object object, boost::json::value example);
boost::json::object nullable(boost::json::object schema);

}  // namespace tarn::openapi
