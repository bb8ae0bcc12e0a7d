/*
 * Answers the status page with two kinds of figures joined in one reply. The slow ones, host data
 * and the size of the acquisitions, come from measure_debug_info, whose result is shared between
 * callers through the server state; the cheap ones, about the recording and the data path, are
 * read by recording() for each request. The handler waits for the shared measurement, turns either
 * way it can fail into an error, then copies it and adds the fresh part. The reply tables also
 * produce the documentation, partly by asking a newly made PipelineStats which keys it holds.
 */
#include "server/endpoints/debug_info.h"

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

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

// The host's records, written as the system layer declares them.
template <>
struct ReplyTraits<DiskInfo> {
  static constexpr std::string_view name = "DiskInfo";
  static constexpr std::string_view description = "One mounted file system.";
  static auto fields() {
    // The free figure leaves out space reserved for privileged users, so total minus available can
    // be more than the files really occupy.
    return std::tuple{reply_field(&DiskInfo::name, "name"),
                      reply_field(&DiskInfo::total_space, "total_space", "Bytes in all."),
                      reply_field(&DiskInfo::available_space, "available_space",
                                  "Bytes free for unprivileged users.")};
  }
};

template <>
struct ReplyTraits<CpuInfo> {
  static constexpr std::string_view name = "CpuInfo";
  static constexpr std::string_view description = "One processor.";
  static auto fields() {
    // `usage` is relative to this one processor, unlike the process's `cpu_usage`, which is
    // relative to all of them.
    return std::tuple{
        reply_field(&CpuInfo::name, "name"), reply_field(&CpuInfo::brand, "brand"),
        reply_field(&CpuInfo::vendor_id, "vendor_id"),
        reply_field(&CpuInfo::usage, "usage", "Percent busy over the measuring window."),
        reply_field(&CpuInfo::frequency, "frequency", "MHz.")};
  }
};

template <>
struct ReplyTraits<NetworkInfo> {
  static constexpr std::string_view name = "NetworkInfo";
  static constexpr std::string_view description = "Bytes through one network interface.";
  static auto fields() {
    // The record has no name of its own: interfaces are told apart by their key in the host's
    // `networks`.
    return std::tuple{reply_field(&NetworkInfo::total_received, "total_received"),
                      reply_field(&NetworkInfo::total_transmitted, "total_transmitted")};
  }
};

template <>
struct ReplyTraits<ProcessInfo> {
  static constexpr std::string_view name = "ProcessInfo";
  static constexpr std::string_view description = "This server's process.";
  static auto fields() {
    using P = ProcessInfo;
    // Because `cpu_usage` is scaled to the whole machine, one fully busy thread on 8 processors
    // shows as 12.5, not 100.
    return std::tuple{
        reply_field(&P::name, "name"),
        reply_field(&P::memory, "memory", "Resident bytes."),
        reply_field(&P::cpu_usage, "cpu_usage", "Percent of all processors together (0 to 100)."),
        reply_field(&P::disk_bytes_written, "disk_bytes_written"),
        reply_field(&P::disk_bytes_read, "disk_bytes_read"),
        reply_field(&P::run_time, "run_time", "Seconds since the process started."),
    };
  }
};

template <>
struct ReplyTraits<HostInfo> {
  static constexpr std::string_view name = "HostInfo";
  static constexpr std::string_view description = "Figures about the host and this process.";
  static auto fields() {
    using H = HostInfo;
    // Disks, processors, networks and the process are records with tables of their own. Those
    // specializations stand above this one so that they are known before anything needs them to
    // write or document a host.
    return std::tuple{
        reply_field(&H::name, "name"),
        reply_field(&H::kernel_version, "kernel_version"),
        reply_field(&H::os_version, "os_version"),
        reply_field(&H::host_name, "host_name"),
        reply_field(&H::disks, "disks"),
        reply_field(&H::cpus, "cpus"),
        reply_field(&H::total_memory, "total_memory", "Bytes."),
        reply_field(&H::used_memory, "used_memory", "Bytes."),
        reply_field(&H::total_swap, "total_swap", "Bytes."),
        reply_field(&H::used_swap, "used_swap", "Bytes."),
        reply_field(&H::networks, "networks", "Network interfaces by name."),
        reply_field(&H::process, "process"),
        reply_field(&H::up_time, "up_time", "Seconds since the host started."),
    };
  }
};

namespace {

constexpr std::string_view kTarget = "tarnserve::web_api::config";

// Bytes of every acquisition in the root; an unreadable root or acquisition counts 0.
std::uint64_t disk_usage(const std::filesystem::path& root) {
  // An acquisition whose size cannot be read makes the sum too low instead of failing the whole
  // reply. The cost grows with the number of acquisitions, which is why this belongs to the shared
  // measurement and not to each request.
  std::uint64_t sum = 0;
  for (const auto& acq : list_acquisitions(root)) sum += acq.total_size().value_or(0);
  return sum;
}

// The keys the pipeline's figures always hold (PipelineStats::snapshot); the counters that
// only grow are documented by name where a reader needs to know what they count.
json::object pipeline_properties() {
  auto counter = openapi::unsigned_schema("int64");
  auto counted = [&](std::string_view description) {
    return openapi::described(counter, description);
  };
  // The description goes on the string schema, and the null alternative is wrapped around the
  // result.
  auto nullable_text = [](std::string_view description) {
    return openapi::nullable(openapi::described(openapi::string_schema(), description));
  };
  // A key needs an entry here if it can be null, is not a number, or deserves an explanation. Any
  // other key of the snapshot is added by Recording::reply_fields as a plain unsigned counter, so
  // a new text or nullable figure left out here would be documented with the wrong type.
  return json::object{
      {"link_state",
       openapi::nullable(openapi::described(
           json::object{{"type", "string"}, {"enum", json::array{"up", "lost", "reopening"}}},
           "Health of the board link, as GET /connection/info `state`; null without a link."))},
      {"link_reason", nullable_text("Why the link is lost (the system's or the device library's "
                                    "words); null while it is up or without a link.")},
      {"link_since", nullable_text("When the link was lost (UTC, RFC 3339); null while it is up "
                                   "or without a link.")},
      {"link_errors", counted("Receive and read errors of the board links.")},
      {"link_losses", counted("Times a board link was lost (its device gone, or a UDP board's "
                              "host refusing).")},
      {"link_reopen_attempts", counted("Attempts to reopen lost serial, D2XX or D3XX links.")},
      {"link_reopens", counted("Lost serial, D2XX or D3XX links opened again.")},
      {"datagrams_malformed",
       counted("UDP datagrams too short to carry board data (16 bytes or fewer), skipped.")},
      {"kernel_drops",
       openapi::nullable(counted(
           "Datagrams the kernel dropped on the board link's UDP socket because its receive "
           "queue was full, since that link was made; null while no UDP link is open. Starts "
           "again at 0 with each new link."))},
      {"kernel_drops_total", counted("Datagrams the kernel dropped on every UDP board link of "
                                     "this server's life, the closed ones included.")},
      {"events_written", counter},
      {"event_bytes_written", counter},
      {"writer_errors", counted("Writer failures, one per episode.")},
      {"writer_events_dropped", counted("Events lost to writer failures.")},
      {"restart_bytes_dropped",
       counted("Board bytes not yet cut into an event when a new stream began (a new link, or "
               "PUT /connection/clear, with the board data still queued for the packager), "
               "discarded.")},
      {"format_change_bytes_dropped",
       counted("Board bytes not yet cut when the data format changed to other stop words, "
               "discarded.")},
      {"no_output_events_dropped",
       counted("Events cut while no output was set, which no acquisition took.")},
      {"no_output_event_bytes_dropped", counted("Bytes of those events.")},
      {"answers_dropped",
       counted("Answers the packager cut but dropped because the queue to the answer worker was "
               "full (the board sends answers far faster than reads ask for them).")},
      {"answer_bytes_dropped", counted("Bytes of those dropped answers.")},
      {"last_writer_error",
       nullable_text("The last writer failure and when it began, or null before any.")},
  };
}

json::array keys_of(const json::object& properties) {
  // Nullable keys are listed too: required means that the key is present, not that its value is
  // other than null.
  json::array out;
  for (const auto& entry : properties) out.emplace_back(entry.key());
  return out;
}

// What is being recorded and what the data path wrote or lost so far.
struct Recording {
  // The four output members are filled together from one look at the storage worker and all stay
  // null without an output. With an output, `output_chunk` alone may still be null, between two
  // chunks.
  std::optional<std::string> output;
  std::optional<std::uint64_t> output_events;
  std::optional<std::uint64_t> output_bytes;
  std::optional<std::uint64_t> output_chunk;
  std::optional<std::string> model;
  std::optional<bool> model_known;
  std::uint64_t monotonic_ms = 0;
  std::optional<std::uint64_t> disk_free_bytes;
  // Stays a plain flag, so false can also mean that the disk has not been looked at yet;
  // `disk_free_bytes` being null tells the two apart.
  bool disk_low = false;
  // Its keys are written beside the members above, not nested under `pipeline`, so a figure of the
  // pipeline must not share a name with one of those members.
  json::object pipeline;  // PipelineStats::snapshot()

  // The types defined here carry their name, description and fields themselves, while the host's
  // records, which belong to the system layer, are described from outside by ReplyTraits.
  static constexpr std::string_view reply_model_name = "Recording";
  // The list of exceptions is kept by hand: a new member that can fall, be null or hold text must
  // be added to it, or clients will take it for a counter.
  static constexpr std::string_view reply_description =
      "What is being recorded and what the data path has written or lost since the server "
      "started. Every member other than `output`, `output_events`, `output_bytes`, "
      "`output_chunk`, `model`, `model_known`, `monotonic_ms`, `link_state`, `link_reason`, "
      "`link_since`, `kernel_drops`, `last_writer_error`, `disk_free_bytes` and `disk_low` is a "
      "counter that only grows.";
  static auto reply_fields() {
    using R = Recording;
    // Every key the pipeline's figures hold: those documented above, the other counters by
    // name, so that the component stays closed.
    auto properties = pipeline_properties();
    // A fresh PipelineStats is made only for its keys; its values are not used in this loop. A
    // counter added to the snapshot thus appears in the documentation without a change here.
    for (const auto& entry : PipelineStats{}.snapshot()) {
      // Without this test the assignment would replace the described schemas, and the nullable and
      // text ones, with a bare unsigned number.
      if (!properties.contains(entry.key()))
        properties[entry.key()] = openapi::unsigned_schema("int64");
    }
    // Has to come after the loop, or the counters added there would be missing from the required
    // keys, and before `properties` is moved into the spread below.
    auto required = keys_of(properties);
    return std::tuple{
        reply_field(&R::output, "output", "Name of the output acquisition, or null."),
        reply_field(&R::output_events, "output_events",
                    "Events written into the output acquisition since it became the output "
                    "(counted like `events_written`), or null without an output."),
        reply_field(&R::output_bytes, "output_bytes",
                    "Event bytes written into the output acquisition since it became the output "
                    "(counted like `event_bytes_written`), or null without an output."),
        reply_field(&R::output_chunk, "output_chunk",
                    "Number of the output's chunk file being written now, or null while none is "
                    "open (no output, or no event since the last chunk ended)."),
        reply_field(&R::model, "model",
                    "Board model of the data format in force, or null before one is set."),
        reply_field(&R::model_known, "model_known",
                    "Whether that model is one of GET /server/models (its events can be "
                    "parsed), or null before a data format is set."),
        reply_field(&R::monotonic_ms, "monotonic_ms",
                    "Steady-clock time in milliseconds when these figures were read (the "
                    "system's monotonic clock: not wall time, never goes back), so that two "
                    "polls give exact rates."),
        reply_field(&R::disk_free_bytes, "disk_free_bytes",
                    "Bytes free for unprivileged users on the file system of the output root, "
                    "as last looked at (about once a second); null before the first look or "
                    "when it cannot be looked at."),
        reply_field(&R::disk_low, "disk_low",
                    "Whether that file system has less than 1 GiB or less than 5 % free; "
                    "recording stops when it is full."),
        reply_spread(&R::pipeline, std::move(properties), std::move(required), json::object{},
                     [] { return PipelineStats{}.snapshot(); }),
    };
  }
};

// The handler fills this by position, so the order of the members is part of the contract:
// reordering them means changing the handler too.
struct SystemInfo {
  HostInfo system;
  // Bytes of the acquisitions under the output root, not the use of the whole disk; for that see
  // the host's `disks`.
  std::uint64_t disk_usage = 0;
  std::string working_dir;
  Recording recording;

  // The route refers to this component by the same text, so the two must be changed together.
  static constexpr std::string_view reply_model_name = "SystemInfo";
  static auto reply_fields() {
    return std::tuple{reply_field(&SystemInfo::system, "system"),
                      reply_field(&SystemInfo::disk_usage, "disk_usage"),
                      reply_field(&SystemInfo::working_dir, "working_dir"),
                      reply_field(&SystemInfo::recording, "recording")};
  }
};

// A few atomics and one socket option, read anew for every request so that a loss shows at
// once. The time stamp is taken first, right before the figures, so two polls give exact rates.
Recording recording(const ServerState& state) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  Recording out;
  // Without an output the block is skipped and the four members keep their null.
  if (auto progress = state.workers->storage().output_progress()) {
    out.output = std::move(progress->name);
    out.output_events = progress->events;
    out.output_bytes = progress->bytes;
    out.output_chunk = progress->chunk;
  }
  if (auto model = state.workers->stats().data_format_model()) {
    // Looked up before the next line moves the model's text away; the other order would search for
    // a moved-from string.
    out.model_known = find_board_model(*model) != nullptr;
    out.model = std::move(*model);
  }
  // The cast drops fractions of a millisecond. The number means something only as a difference: if
  // `events_written` goes from 500 to 900 while this goes from 1000 to 3000, the rate is 400
  // events in 2 s, or 200 per second.
  out.monotonic_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  // As last looked at (by the writer or the debug measurement, never here).
  const auto disk = state.workers->storage().disk_space()->figures();
  out.disk_free_bytes = disk.free_bytes;
  out.disk_low = disk.low;
  // Read after the output's progress, while the workers may go on writing, so `output_events` and
  // `events_written` in one reply need not describe exactly the same moment.
  out.pipeline = state.workers->stats().snapshot();
  return out;
}

// One measurement of the host serves every caller for a second, so any number of status
// pages and scripts polling this endpoint cost one blocking thread at most.
asio::awaitable<Outcome<SystemInfo>> debug_info(HandlerContext& ctx) {
  // The result has two layers: it is empty when the measurement itself came to nothing, and
  // otherwise holds either the figures or the error met while reading them. Both are checked,
  // outer first, before the figures are touched.
  auto shared = co_await ctx.state.debug_info->get(*ctx.state.blocking);
  if (!shared) {
    co_return tl::unexpected(
        ctx.refuse(RequestError::Unknown, "the measurement of the host figures failed"));
  }
  if (!*shared) {
    co_return tl::unexpected(
        ctx.refuse(RequestError::Unknown,
                   fmt::format("the host figures cannot be read: {}", message(shared->error()))));
  }
  // Other requests may be using the same figures, so they are reached through a const reference
  // and copied into the reply, never moved out.
  const HostFigures& host = **shared;
  // The host part may be up to a second old while the recording part is new. `monotonic_ms`
  // therefore dates only the recording figures; dividing a change in the process's disk bytes by
  // it gives an approximate rate.
  co_return SystemInfo{host.system, host.disk_usage, host.working_dir, recording(ctx.state)};
}

}  // namespace

// Walks the acquisitions and queries the system on the calling thread, so it must run where
// blocking is allowed, not on a thread that serves connections.
DebugInfo measure_debug_info(const std::filesystem::path& root) {
  std::uint64_t usage = disk_usage(root);
  auto host = collect_system_info();
  // Without host figures there is no partial result: the disk usage already summed is dropped and
  // the caller gets the error.
  if (!host) return tl::unexpected(host.error());
  // The root is reported as the working directory. A path on Linux can hold bytes that are not
  // UTF-8 but JSON text cannot, so the conversion may alter such a name; the text is for display,
  // not for opening the directory.
  return HostFigures{std::move(*host), usage, lossy_utf8(root.string())};
}

// Lives here because SystemInfo is in the unnamed namespace and cannot be named elsewhere. The
// route's reference to "SystemInfo" needs this registration to have a component to point to.
void add_debug_info_schemas(EndpointGroup& group) { group.add_replies<SystemInfo>(); }

Route debug_info_route() {
  // The empty argument list means that nothing is extracted from the request: the handler takes
  // the context alone.
  return make_route<>(http::verb::get, "/server/debug-info",
                      openapi::Operation{
                          .operation_id = "debug_info",
                          .tag = "config",
                          .summary = "Get debug information",
                          .description = "Get debug information",
                          .responses = {{"200", "Successfully retrieved system info",
                                         openapi::schema_ref("SystemInfo")},
                                        {"500", "Failed to retrieve system info"}},
                      },
                      SpanOptions{.target = std::string(kTarget)}, debug_info);
}

}  // namespace tarn
