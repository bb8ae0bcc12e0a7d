/*
 * Answers each failure kind from one constant table, so its status, message and number stay
 * together. The kind's numeric value is both the row index and the error_id in the body.
 * to_response takes the status from the row, lets error_body build the JSON text and joins the two
 * into an HTTP/1.1 response.
 */
#include "server/request_error.h"

#include <array>

#include <boost/beast/http/field.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/utf8.h"

namespace tarn {

namespace http = boost::beast::http;

namespace {

// message views a string literal, so the views handed out by message() stay valid for the whole
// run.
struct KindInfo {
  http::status status;
  std::string_view message;
};

// Indexed by the kind's number, which clients see as `error_id`: never reorder.
constexpr std::array<KindInfo, kRequestErrorCount> kKinds{{
    {http::status::internal_server_error, "unknown error occurred"},
    {http::status::bad_request, "invalid arguments"},
    {http::status::conflict, "invalid connection type"},
    {http::status::internal_server_error, "failed to configure connection"},
    {http::status::conflict, "there is no connection"},
    {http::status::bad_request, "failed to open a connection"},
    {http::status::internal_server_error, "failed to disconnect"},
    {http::status::bad_request, "already exists"},
    {http::status::bad_request, "acquisition name is invalid"},
    {http::status::bad_request, "no acquisition with the given name"},
    {http::status::bad_request, "event index out of bounds"},
    {http::status::internal_server_error, "event could not be read"},
    {http::status::precondition_failed, "workers were not started"},
    {http::status::request_timeout, "timed out while waiting for a response"},
    {http::status::conflict, "acquisition is the current output"},
    {http::status::conflict, "there is no output acquisition"},
    {http::status::conflict, "acquisition holds no events"},
    {http::status::conflict, "the acquisition's model has no parser"},
    {http::status::unprocessable_entity, "event could not be parsed"},
    {http::status::unprocessable_entity, "pedestals do not match the event"},
    {http::status::service_unavailable, "the board link is lost"},
}};

// The index is not checked, so kind must be one of the enumerators. A new kind needs its
// enumerator, kRequestErrorCount and a row at the same position changed together: Timeout is 13,
// and row 13 holds request_timeout.
const KindInfo& info(RequestError kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view message(RequestError kind) { return info(kind).message; }

http::status status(RequestError kind) { return info(kind).status; }

std::string error_body(RequestError kind, std::string_view detail) {
  // Built as an ordered object so that error_id always comes first.
  boost::json::object body;
  body["error_id"] = error_id(kind);
  body["message"] = message(kind);
  // A reason may quote what the client sent; the body stays UTF-8 whatever that was.
  if (detail.empty()) {
    // An empty detail repeats the message, so clients that display this member find text in it for
    // every kind.
    body["detail"] = message(kind);
  } else {
    body["detail"] = lossy_utf8(detail);
  }
  return boost::json::serialize(body);
}

HttpResponse to_response(RequestError kind, std::string_view detail) {
  // 11 is Beast's notation for HTTP/1.1.
  HttpResponse res{status(kind), 11};
  res.set(http::field::content_type, "application/json");
  res.body() = error_body(kind, detail);
  return res;
}

}  // namespace tarn
