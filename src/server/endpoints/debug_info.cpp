#include "server/endpoints/debug_info.h"

#include <boost/asio/awaitable.hpp>

#include "acq/acquisition.h"
#include "acq/utf8.h"
#include "runtime/runtime.h"
#include "server/server_state.h"
#include "system/system_info.h"

namespace tarn {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

constexpr std::string_view kTarget = "tarnserve::web_api::config";

// Bytes of every acquisition in the root; an unreadable root or acquisition counts 0.
std::uint64_t disk_usage(const std::filesystem::path& root) {
  std::uint64_t sum = 0;
  for (const auto& acq : list_acquisitions(root)) sum += acq.total_size().value_or(0);
  return sum;
}

// One measurement serves every caller for a second, so any number of status pages and
// scripts polling this endpoint cost one blocking thread at most.
asio::awaitable<Outcome<json::value>> debug_info(HandlerContext& ctx) {
  auto shared = co_await ctx.state.debug_info->get(*ctx.state.blocking);
  if (!shared || !*shared) co_return tl::unexpected(RequestError::Unknown);
  co_return std::move(**shared);
}

}  // namespace

DebugInfo measure_debug_info(const std::filesystem::path& root) {
  std::uint64_t usage = disk_usage(root);
  auto host = collect_system_info();
  if (!host) return tl::unexpected(host.error());
  return json::value(json::object{{"system", to_json(*host)},
                                  {"disk_usage", usage},
                                  {"working_dir", lossy_utf8(root.string())}});
}

json::object system_info_schema() {
  return json::object{
      {"type", "object"},
      {"required", json::array{"system", "disk_usage", "working_dir"}},
      {"properties",
       json::object{{"system", json::object{{"type", "object"}}},
                    {"disk_usage", openapi::unsigned_schema("int64")},
                    {"working_dir", openapi::string_schema()}}}};
}

Route debug_info_route() {
  return make_route<>(
      http::verb::get, "/server/debug-info",
      openapi::Operation{
          .operation_id = "debug_info",
          .tag = "config",
          .summary = "Get debug information",
          .description = "Get debug information",
          .responses = {{"200", "Successfully retrieved system info", openapi::schema_ref("SystemInfo")},
                        {"500", "Failed to retrieve system info"}},
      },
      SpanOptions{.target = std::string(kTarget)}, debug_info);
}

}  // namespace tarn
