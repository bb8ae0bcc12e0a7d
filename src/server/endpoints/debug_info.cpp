#include "server/endpoints/debug_info.h"

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "acq/acquisition.h"
#include "acq/board_models.h"
#include "base/utf8.h"
#include "runtime/runtime.h"
#include "server/server_state.h"
#include "system/system_info.h"
#include "workers/pipeline_stats.h"
#include "workers/storage_worker.h"
#include "workers/workers.h"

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

json::value number_or_null(const std::optional<std::uint64_t>& value) {
  if (value) return *value;
  return nullptr;
}

// What is being recorded and what the data path wrote or lost so far: a few atomics and one
// socket option, read anew for every request so that a loss shows at once. The time stamp is
// taken first, right before the figures, so two polls give exact rates.
json::object recording(const ServerState& state) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto monotonic_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  json::object out;
  if (auto progress = state.workers->storage().output_progress()) {
    out["output"] = std::move(progress->name);
    out["output_events"] = progress->events;
    out["output_bytes"] = progress->bytes;
    out["output_chunk"] = number_or_null(progress->chunk);
  } else {
    out["output"] = nullptr;
    out["output_events"] = nullptr;
    out["output_bytes"] = nullptr;
    out["output_chunk"] = nullptr;
  }
  if (auto model = state.workers->stats().data_format_model()) {
    out["model_known"] = find_board_model(*model) != nullptr;
    out["model"] = std::move(*model);
  } else {
    out["model"] = nullptr;
    out["model_known"] = nullptr;
  }
  out["monotonic_ms"] = static_cast<std::uint64_t>(monotonic_ms);
  // As last looked at (by the writer or the debug measurement, never here).
  const auto disk = state.workers->storage().disk_space()->figures();
  out["disk_free_bytes"] = number_or_null(disk.free_bytes);
  out["disk_low"] = disk.low;
  for (auto& [key, value] : state.workers->stats().snapshot()) out[key] = std::move(value);
  return out;
}

// One measurement of the host serves every caller for a second, so any number of status
// pages and scripts polling this endpoint cost one blocking thread at most.
asio::awaitable<Outcome<json::value>> debug_info(HandlerContext& ctx) {
  auto shared = co_await ctx.state.debug_info->get(*ctx.state.blocking);
  if (!shared) {
    co_return tl::unexpected(
        ctx.refuse(RequestError::Unknown, "the measurement of the host figures failed"));
  }
  if (!*shared) {
    co_return tl::unexpected(ctx.refuse(
        RequestError::Unknown,
        fmt::format("the host figures cannot be read: {}", message(shared->error()))));
  }
  json::value body = **shared;
  if (auto* object = body.if_object()) (*object)["recording"] = recording(ctx.state);
  co_return body;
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

namespace {

// The output's name and progress, then one unsigned counter per figure of the data path
// (the set may grow), then the text of the writer's last failure.
json::object recording_schema() {
  auto counter = openapi::unsigned_schema("int64");
  auto nullable_count = [&](std::string_view description) {
    return openapi::nullable(openapi::described(counter, description));
  };
  return json::object{
      {"type", "object"},
      {"description",
       "What is being recorded and what the data path has written or lost since the server "
       "started. Every member other than `output`, `output_events`, `output_bytes`, "
       "`output_chunk`, `model`, `model_known`, `monotonic_ms`, `link_state`, `link_reason`, "
       "`link_since`, `kernel_drops`, `last_writer_error`, `disk_free_bytes` and `disk_low` is a "
       "counter that only grows."},
      {"required",
       json::array{"output", "output_events", "output_bytes", "output_chunk", "model",
                   "model_known", "monotonic_ms", "link_state", "link_reason", "link_since",
                   "link_errors", "link_losses", "link_reopen_attempts", "link_reopens",
                   "datagrams_malformed", "kernel_drops", "kernel_drops_total",
                   "last_writer_error", "disk_free_bytes", "disk_low"}},
      {"properties",
       json::object{
           {"output", openapi::nullable(openapi::described(
                          openapi::string_schema(), "Name of the output acquisition, or null."))},
           {"output_events",
            nullable_count("Events written into the output acquisition since it became the "
                           "output (counted like `events_written`), or null without an output.")},
           {"output_bytes",
            nullable_count("Event bytes written into the output acquisition since it became "
                           "the output (counted like `event_bytes_written`), or null without an "
                           "output.")},
           {"output_chunk",
            nullable_count("Number of the output's chunk file being written now, or null while "
                           "none is open (no output, or no event since the last chunk ended).")},
           {"model", openapi::nullable(openapi::described(
                         openapi::string_schema(),
                         "Board model of the data format in force, or null before one is set."))},
           {"model_known",
            openapi::nullable(openapi::described(
                openapi::boolean_schema(),
                "Whether that model is one of GET /server/models (its events can be parsed), or "
                "null before a data format is set."))},
           {"monotonic_ms",
            openapi::described(counter,
                               "Steady-clock time in milliseconds when these figures were read "
                               "(the system's monotonic clock: not wall time, never goes back), "
                               "so that two polls give exact rates.")},
           {"link_state",
            openapi::nullable(openapi::described(
                json::object{{"type", "string"}, {"enum", json::array{"up", "lost", "reopening"}}},
                "Health of the board link, as GET /connection/info `state`; null without a "
                "link."))},
           {"link_reason",
            openapi::nullable(openapi::described(
                openapi::string_schema(),
                "Why the link is lost (the system's or the device library's words); null "
                "while it is up or without a link."))},
           {"link_since",
            openapi::nullable(openapi::described(
                openapi::string_schema(),
                "When the link was lost (UTC, RFC 3339); null while it is up or without a "
                "link."))},
           {"link_errors",
            openapi::described(counter, "Receive and read errors of the board links.")},
           {"link_losses",
            openapi::described(counter,
                               "Times a board link was lost (its device gone, or a UDP board's "
                               "host refusing).")},
           {"link_reopen_attempts",
            openapi::described(counter, "Attempts to reopen lost serial, D2XX or D3XX links.")},
           {"link_reopens",
            openapi::described(counter, "Lost serial, D2XX or D3XX links opened again.")},
           {"datagrams_malformed",
            openapi::described(counter,
                               "UDP datagrams too short to carry board data (16 bytes or "
                               "fewer), skipped.")},
           {"kernel_drops",
            nullable_count("Datagrams the kernel dropped on the board link's UDP socket because "
                           "its receive queue was full, since that link was made; null while no "
                           "UDP link is open. Starts again at 0 with each new link.")},
           {"kernel_drops_total",
            openapi::described(counter,
                               "Datagrams the kernel dropped on every UDP board link of this "
                               "server's life, the closed ones included.")},
           {"events_written", counter},
           {"event_bytes_written", counter},
           {"writer_errors", openapi::described(counter, "Writer failures, one per episode.")},
           {"writer_events_dropped",
            openapi::described(counter, "Events lost to writer failures.")},
           {"restart_bytes_dropped",
            openapi::described(counter,
                               "Board bytes not yet cut into an event when a new stream began "
                               "(a new link, or PUT /connection/clear, with the board data still "
                               "queued for the packager), discarded.")},
           {"format_change_bytes_dropped",
            openapi::described(counter,
                               "Board bytes not yet cut when the data format changed to other "
                               "stop words, discarded.")},
           {"no_output_events_dropped",
            openapi::described(counter,
                               "Events cut while no output was set, which no acquisition "
                               "took.")},
           {"no_output_event_bytes_dropped",
            openapi::described(counter, "Bytes of those events.")},
           {"answers_dropped",
            openapi::described(counter,
                               "Answers the packager cut but dropped because the queue to the "
                               "answer worker was full (the board sends answers far faster than "
                               "reads ask for them).")},
           {"answer_bytes_dropped",
            openapi::described(counter, "Bytes of those dropped answers.")},
           {"last_writer_error",
            openapi::nullable(openapi::described(
                openapi::string_schema(),
                "The last writer failure and when it began, or null before any."))},
           {"disk_free_bytes",
            nullable_count("Bytes free for unprivileged users on the file system of the output "
                           "root, as last looked at (about once a second); null before the first "
                           "look or when it cannot be looked at.")},
           {"disk_low",
            openapi::described(openapi::boolean_schema(),
                               "Whether that file system has less than 1 GiB or less than 5 % "
                               "free; recording stops when it is full.")}}},
      {"additionalProperties", counter}};
}

}  // namespace

json::object system_info_schema() {
  return json::object{
      {"type", "object"},
      {"required", json::array{"system", "disk_usage", "working_dir", "recording"}},
      {"properties",
       json::object{{"system", json::object{{"type", "object"}}},
                    {"disk_usage", openapi::unsigned_schema("int64")},
                    {"working_dir", openapi::string_schema()},
                    {"recording", recording_schema()}}}};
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
