/*
 * Turns the endpoint groups into one lookup table from path to method entries, and answers
 * requests from it. The constructor collects the routes, builds the OpenAPI document from them and
 * then adds the document and page routes, which therefore do not appear in the document. `handle`
 * looks in the table first and falls back to the embedded assets for paths under /api.
 * `body_limit` reads the same table, so the limit and the handler come from the same entry.
 */
#include "server/router.h"

#include <algorithm>

#include <boost/beast/http/field.hpp>
#include <boost/json/serialize.hpp>

#include "server/endpoints/acquisition.h"
#include "server/endpoints/board.h"
#include "server/endpoints/config.h"
#include "server/endpoints/connection.h"
#include "server/web_assets.h"

namespace tarn {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::vector<EndpointGroup> api_endpoint_groups() {
  std::vector<EndpointGroup> groups;
  groups.push_back(config_endpoints());
  groups.push_back(board_endpoints());
  groups.push_back(connection_endpoints());
  groups.push_back(acquisition_endpoints());
  return groups;
}

namespace {

HttpResponse static_response(std::string_view content_type, std::string_view body) {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, content_type);
  res.body().assign(body.data(), body.size());
  return res;
}

HttpResponse not_found() { return HttpResponse{http::status::not_found, 11}; }

// Plain (undocumented) handlers: they ignore the state.
template <class F>
Handler plain(F make_response) {
  // The coroutine reads `make_response` through the lambda object, not from its own frame, so the
  // stored Handler must stay alive until the awaited call ends. `handle` calls it in place in
  // `table_`, which meets this as long as the Router lives.
  return [make_response](ServerState, HttpRequest request) -> asio::awaitable<HttpResponse> {
    co_return make_response(request);
  };
}

constexpr std::string_view kApiPrefix = "/api";

// The character after the prefix must be a slash: "/api" and "/api/x" match, "/apix" does not.
bool under_api(std::string_view path) {
  return path == kApiPrefix || (path.starts_with(kApiPrefix) && path.size() > kApiPrefix.size() &&
                                path[kApiPrefix.size()] == '/');
}

}  // namespace

Router::Router(ServerState state, std::vector<EndpointGroup> groups, std::uint64_t max_body_bytes)
    : state_(std::move(state)) {
  boost::json::object schemas;
  for (auto& group : groups) {
    for (auto& route : group.routes) routes_.push_back(std::move(route));
    // Schemas share one namespace across groups: when two groups use the same name, the later one
    // replaces the earlier.
    for (auto& [name, schema] : group.schemas) schemas[name] = schema;
  }
  std::vector<openapi::PathOperation> operations;
  operations.reserve(routes_.size());
  // The operations hold pointers into `routes_`, so this loop may start only once every route is
  // in place; a later push_back could reallocate and leave them dangling.
  for (const auto& route : routes_) {
    operations.push_back({route.method, route.path, &route.operation});
    add(route.method, route.path, route.handler, route.takes_body ? max_body_bytes : 0);
  }
  document_ = openapi::build_document(operations, schemas);
  document_text_ = boost::json::serialize(document_);

  // The lambda takes its own copy of the text, so `document_text_` must be filled before this
  // line.
  add(http::verb::get, "/openapi.json", plain([text = document_text_](const HttpRequest&) {
        return static_response("application/json", text);
      }));
  auto status_page = plain([](const HttpRequest&) {
    return static_response("text/html; charset=utf-8", web::status_page());
  });
  add(http::verb::get, "/", status_page);
  add(http::verb::get, "/index.html", status_page);
}

void Router::add(http::verb method, const std::string& path, Handler handler,
                 std::uint64_t body_limit) {
  // Duplicates are not rejected. Lookups take the first entry with a matching method, so the one
  // added earlier wins.
  table_[path].push_back(Entry{method, std::move(handler), body_limit});
}

HttpResponse Router::not_allowed(const std::vector<Entry>& entries) const {
  std::string allow;
  for (const auto& entry : entries) {
    if (!allow.empty()) allow += ", ";
    allow += http::to_string(entry.method);
  }
  HttpResponse res{http::status::method_not_allowed, 11};
  res.set(http::field::allow, allow);
  return res;
}

bool Router::serves(http::verb method, std::string_view path) const {
  if (auto found = table_.find(std::string(path)); found != table_.end()) {
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](const Entry& e) { return e.method == method; });
  }
  // Reached only for paths missing from the table; a path found there has already settled the
  // answer, as in `handle`.
  return method == http::verb::get && under_api(path) && web::find_api_asset(path) != nullptr;
}

std::uint64_t Router::body_limit(http::verb method, std::string_view path) const {
  if (method == http::verb::head) method = http::verb::get;
  if (auto found = table_.find(std::string(path)); found != table_.end()) {
    for (const auto& entry : found->second) {
      if (entry.method == method) return entry.body_limit;
    }
  }
  // An unknown path and a known path without this method both end here, so a request that will get
  // 404 or 405 may carry no body either.
  return 0;
}

asio::awaitable<HttpResponse> Router::handle(HttpRequest request) const {
  // `path` may view the target stored inside `request`, so it must not be read once `request` has
  // been moved into a handler.
  const std::string_view path = target_path(request.target());
  // HEAD is answered as GET; the connection leaves the body out.
  const http::verb method =
      request.method() == http::verb::head ? http::verb::get : request.method();
  if (auto found = table_.find(std::string(path)); found != table_.end()) {
    for (const auto& entry : found->second) {
      if (entry.method == method) co_return co_await entry.handler(state_, std::move(request));
    }
    co_return not_allowed(found->second);
  }
  if (under_api(path)) {
    if (method != http::verb::get) {
      // `not_allowed` reads only the method, so the null handler is never called. Under /api this
      // answer comes before the asset lookup: POST to a missing asset gives 405, GET gives 404.
      static const std::vector<Entry> get_only{Entry{http::verb::get, nullptr}};
      co_return not_allowed(get_only);
    }
    const web::Asset* asset = web::find_api_asset(path);
    if (!asset) co_return not_found();
    co_return static_response(asset->content_type, asset->body);
  }
  co_return not_found();
}

}  // namespace tarn
