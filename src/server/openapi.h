// The OpenAPI 3.0 description of the HTTP API: how an operation is declared, and the
// document built from the operations that the router serves.
//
// An `Operation` is declared once with its route (route.h); `build_document` lists each
// one under the path and method it is served on, grouped by tag (tags in name order,
// operations in declaration order within a tag), with the component schemas that the
// resources registered. The helpers build the small JSON pieces operations are made of.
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
  boost::json::value schema = nullptr;  // null: the response has no documented content
  std::string content_type = "application/json";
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

// The whole document: info, paths, components.schemas and tags.
boost::json::object build_document(const std::vector<PathOperation>& operations,
                                   const boost::json::object& schemas);

// The Operation object of one operation, as it appears in the document.
boost::json::object operation_object(const Operation& operation);

// {"$ref": "#/components/schemas/<name>"}
boost::json::object schema_ref(std::string_view name);

// A query Parameter object.
boost::json::object query_parameter(std::string_view name, boost::json::value schema,
                                    bool required, std::string_view description = {});

// A required Request Body object with one content type.
boost::json::object request_body(boost::json::value schema,
                                 std::string_view content_type = "application/json",
                                 std::string_view description = {});

// Simple schemas: {"type": "string"}, and integers with their format and minimum.
boost::json::object string_schema();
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
boost::json::object nullable(boost::json::object schema);

}  // namespace tarn::openapi
