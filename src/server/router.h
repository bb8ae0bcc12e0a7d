// Dispatches a request to the handler of its exact path and method.
//
// Built once per service from the endpoint groups: the API routes in the order given,
// then GET /openapi.json (the document built here from the same routes), GET /api and
// everything under /api/ (the interactive API page), and GET / and /index.html (the
// status page). An unknown path is answered 404, a known path with another method 405
// with an Allow header. Paths match exactly; the query string plays no part. HEAD is
// routed as GET.
//
// Body limits: the routes that take a body (route.h) accept up to the `max_body_bytes`
// given here; every other route, the document and page routes and unknown paths accept
// none. `body_limit` tells the connection, from the request head alone, how much body it
// may read.
//
// Thread safety: immutable after construction; `handle` may run concurrently on any number
// of connections.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "server/http_message.h"
#include "server/route.h"
#include "server/server_settings.h"
#include "server/server_state.h"

namespace tarn {

// Every resource's endpoints, in route-table order. Adding a resource is one line here.
std::vector<EndpointGroup> api_endpoint_groups();

class Router {
 public:
  Router(ServerState state, std::vector<EndpointGroup> groups,
         std::uint64_t max_body_bytes = ServerSettings{}.max_body_bytes);

  // The response to `request` (status, headers and body; version and keep-alive are the
  // connection's business).
  boost::asio::awaitable<HttpResponse> handle(HttpRequest request) const;

  // Whether a request with this method and exact path reaches a handler (no 404 or 405).
  bool serves(boost::beast::http::verb method, std::string_view path) const;

  // The largest body a request with this method and exact path may carry: the body limit
  // for routes that take one, 0 for everything else (HEAD counts as GET).
  std::uint64_t body_limit(boost::beast::http::verb method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }
  const boost::json::object& openapi_document() const { return document_; }

 private:
  struct Entry {
    boost::beast::http::verb method;
    Handler handler;
    std::uint64_t body_limit = 0;
  };
  void add(boost::beast::http::verb method, const std::string& path, Handler handler,
           std::uint64_t body_limit = 0);
  HttpResponse not_allowed(const std::vector<Entry>& entries) const;

  ServerState state_;
  std::vector<Route> routes_;
  boost::json::object document_;
  std::string document_text_;
  std::unordered_map<std::string, std::vector<Entry>> table_;
};

}  // namespace tarn
