#include "server/web_assets.h"

#include <array>
#include <utility>

// Defined by the sources generated from the asset files at build time.
namespace tarn::web::embedded {
extern const std::string_view status_page_html;
extern const std::string_view api_index_html;
extern const std::string_view swagger_ui_bundle_js;
extern const std::string_view swagger_ui_css;
extern const std::string_view favicon_16x16_png;
extern const std::string_view favicon_32x32_png;
}  // namespace tarn::web::embedded

namespace tarn::web {

namespace {

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view javascript = "text/javascript; charset=utf-8";
constexpr std::string_view css = "text/css; charset=utf-8";
constexpr std::string_view png = "image/png";

// Filled on first use, so that a caller running in another unit's static initialiser never
// sees the table before it is filled.
const auto& api_routes() {
  using embedded::api_index_html;
  static const std::array<std::pair<std::string_view, Asset>, 7> routes{{
      {"/api", {html, api_index_html}},
      {"/api/", {html, api_index_html}},
      {"/api/index.html", {html, api_index_html}},
      {"/api/swagger-ui-bundle.js", {javascript, embedded::swagger_ui_bundle_js}},
      {"/api/swagger-ui.css", {css, embedded::swagger_ui_css}},
      {"/api/favicon-16x16.png", {png, embedded::favicon_16x16_png}},
      {"/api/favicon-32x32.png", {png, embedded::favicon_32x32_png}},
  }};
  return routes;
}

}  // namespace

std::string_view status_page() { return embedded::status_page_html; }

const Asset* find_api_asset(std::string_view path) {
  for (const auto& [route, asset] : api_routes()) {
    if (route == path) return &asset;
  }
  return nullptr;
}

}  // namespace tarn::web
