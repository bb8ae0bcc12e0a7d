/*
 * Checks the web pages and files built into the server against the source tree and against the
 * URLs that browsers request. Two pages are compared with their HTML sources read from disk at run
 * time, while the other assets are checked by content type, opening bytes or a known name. Lookups
 * go through find_api_asset, where a null result means that no asset has that path.
 */
#include "server/web_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

using tarn::web::find_api_asset;

// Binary mode prevents newline translation, which would spoil a byte comparison. A file that can't
// be opened gives an empty string, not an error, so callers must check for that.
std::string read_source(const char* relative) {
  std::ifstream in(std::string(TARN_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The embedder must reproduce every byte: quotes, backslashes, non-ASCII text, the end.
TEST(WebAssets, PagesAreTheirSourceFilesByteForByte) {
  const auto status = read_source("src/server/status_page.html");
  // Without this, a missing source file would compare equal to an empty embedded page.
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(tarn::web::status_page(), status);
  EXPECT_TRUE(contains(status, "<title>Tarn Hardware Server - Debug Panel</title>"));

  const auto index = read_source("src/server/api_index.html");
  ASSERT_FALSE(index.empty());
  ASSERT_NE(find_api_asset("/api"), nullptr);
  EXPECT_EQ(find_api_asset("/api")->body, index);
}

TEST(WebAssets, ApiPageAtItsThreeAddresses) {
  const auto* bare = find_api_asset("/api");
  ASSERT_NE(bare, nullptr);
  for (const char* path : {"/api/", "/api/index.html"}) {
    const auto* asset = find_api_asset(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->body, bare->body) << path;
  }
  EXPECT_EQ(bare->content_type, "text/html; charset=utf-8");
  EXPECT_TRUE(contains(bare->body, "url: \"/openapi.json\""));
  EXPECT_TRUE(contains(bare->body, "layout: \"BaseLayout\""));
  // This path and the script path below must match keys that find_api_asset serves, or the page
  // loads without its style or code.
  EXPECT_TRUE(contains(bare->body, "href=\"/api/swagger-ui.css\""));
  EXPECT_TRUE(contains(bare->body, "src=\"/api/swagger-ui-bundle.js\""));
}

TEST(WebAssets, ApiFilesCarryTheirTypes) {
  struct Case {
    const char* path;
    std::string_view type;
    std::string_view starts_with;
  };
  const Case cases[] = {
      {"/api/swagger-ui-bundle.js", "text/javascript; charset=utf-8", ""},
      {"/api/swagger-ui.css", "text/css; charset=utf-8", ""},
      {"/api/favicon-16x16.png", "image/png", "\x89PNG\r\n\x1a\n"},
      {"/api/favicon-32x32.png", "image/png", "\x89PNG\r\n\x1a\n"},
  };
  for (const auto& c : cases) {
    const auto* asset = find_api_asset(c.path);
    // ASSERT leaves the test here, before the null pointer could be dereferenced below.
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
    EXPECT_TRUE(asset->body.starts_with(c.starts_with)) << c.path;
  }
  // The bundle defines the entry point the page calls; a truncated embed would lose it.
  const auto bundle = find_api_asset("/api/swagger-ui-bundle.js")->body;
  EXPECT_GT(bundle.size(), 500'000u);
  EXPECT_TRUE(contains(bundle, "SwaggerUIBundle"));
}

// Matching is exact: case, a doubled slash or a query string each cause a miss, so
// "/api/index.html" is found but "/api/index.html?x=1" is not.
TEST(WebAssets, NothingElseUnderApi) {
  for (const char* path :
       {"", "/", "/ap", "/api/index", "/API", "/api//", "/apix", "/api/swagger-ui-bundle.js.map",
        "/api/swagger-ui.css.map", "/api/oauth2-redirect.html", "/api/swagger-ui.js",
        "/api/index.html?x=1", "/index.html"}) {
    EXPECT_EQ(find_api_asset(path), nullptr) << path;
  }
}

}  // namespace
