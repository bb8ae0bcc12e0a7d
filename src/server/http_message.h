// The HTTP request and response types every part of the HTTP service passes around:
// whole messages with string bodies (request bodies are read in full before a handler
// runs). Plain value types; no shared state.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarn {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

}  // namespace tarn
