// The pages the server shows to a browser, compiled into the library: the status page
// served at / and /index.html, and the interactive API page with its script, style sheet
// and icons served under /api. Nothing here touches the network or the file system, and
// every function may be called from any thread: the data is immutable and lives for the
// whole process.
#pragma once

#include <string_view>

namespace tarn::web {

struct Asset {
  std::string_view content_type;  // value of the Content-Type header
  std::string_view body;
};

// The status page, an HTML document in UTF-8.
std::string_view status_page();

// The file served at `path` (the request path without its query string, starting with
// "/api"): "/api", "/api/" and "/api/index.html" give the interactive API page; nullptr
// when nothing is served there.
const Asset* find_api_asset(std::string_view path);

}  // namespace tarn::web
