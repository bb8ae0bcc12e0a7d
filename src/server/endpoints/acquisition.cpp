#include "server/endpoints/acquisition.h"

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "acq/acquisition.h"
#include "acq/acquisition_name.h"
#include "acq/crash_repair.h"
#include "acq/metadata.h"
#include "acq/misc_data.h"
#include "acq/namespace_lock.h"
#include "acq/parse/parser.h"
#include "acq/pedestal.h"
#include "base/utf8.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "server/endpoints/acquisition_failures.h"
#include "server/endpoints/acquisition_models.h"
#include "server/endpoints/board_models.h"
#include "server/list_async.h"
#include "server/stored_event_stream.h"
#include "server/worker_outcome.h"
#include "workers/storage_worker.h"
#include "workers/workers.h"

namespace tarn {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using namespace acquisition_api;

// Log target carried by the SpanOptions of every route below, the silent ones included.
constexpr std::string_view kTarget = "tarnserve::web_api::acquisition";
constexpr std::string_view kTag = "acquisition";

// A failure found by blocking work, and why. The job cannot reach the handler's context
// (several may run at once), so the reason travels with the value and `on_pool` hands it on.
struct Refusal {
  AcquisitionFault fault;
  std::string reason;
};

template <class T>
using Found = tl::expected<T, Refusal>;

template <class T>
Found<T> refused(AcquisitionFault fault, std::string reason) {
  return tl::unexpected(Refusal{fault, std::move(reason)});
}

constexpr std::string_view kStorageWorker = "the storage worker";

// ---- shared steps ----

// An acquisition error as the client reads it: the kind's text and what the system or the
// reader said about it.
std::string explained(const AcquisitionError& error) {
  if (error.detail().empty()) return std::string(error.message());
  return fmt::format("{}: {}", error.message(), error.detail());
}

// Why metadata text is refused: the YAML reader's own explanation where it gave one (the
// kind's text, "failed to serialized", would mislead about text that was being read).
std::string metadata_reason(const MetadataError& error) {
  if (error.detail().empty()) return fmt::format("metadata: {}", error.message());
  return fmt::format("metadata: {}", error.detail());
}

// The acquisition's name as the reasons quote it.
std::string quoted_name(const fs::path& path) {
  return fmt::format("{:?}", lossy_utf8(path.filename().native()));
}

// Why a name is refused.
std::string not_plain(std::string_view key, std::string_view name) {
  return fmt::format(
      "{}: {:?} is not one plain path component of UTF-8 text (empty, \".\", "
      "\"..\", holding '/' or NUL, or not UTF-8)",
      key, lossy_utf8(name));
}

// Where a client's name (the query parameter `key`) leads: the path under the root. Only a
// plain name may be joined to the root, so nothing outside it is ever reached; any other
// name fails with `outside`, and the refusal says why.
Outcome<fs::path> under_root(HandlerContext& ctx, std::string_view key, std::string_view name,
                             AcquisitionFault outside) {
  // "run7" passes and becomes root/run7; "..", "a/b" and the empty name are refused with the fault
  // the caller chose, so each endpoint words the refusal in its own way.
  if (!is_plain_acquisition_name(name)) {
    return tl::unexpected(ctx.refuse(request_error(outside), not_plain(key, name)));
  }
  // The check above has to come first: joining an absolute path with operator/ drops the left
  // side, so root / "/etc" would be just "/etc". The join touches no files, so whether the entry
  // exists is found out later, when a job opens or resolves it.
  return ctx.state.output_root / name;
}

// `under_root` for a name given to something new, which may also not hold characters that
// would garble a terminal or a page showing it.
Outcome<fs::path> new_name_under_root(HandlerContext& ctx, std::string_view key,
                                      std::string_view name, AcquisitionFault refusal) {
  auto path = under_root(ctx, key, name, refusal);
  if (!path) return path;
  if (auto c = unshowable_character(name)) {
    return tl::unexpected(ctx.refuse(
        request_error(refusal),
        fmt::format("{}: {:?} holds U+{:04X}, a control or bidirectional formatting character", key,
                    name, static_cast<std::uint32_t>(*c))));
  }
  return path;
}

// Blocking. `key` is the query parameter that named the acquisition.
Found<Acquisition> open_at(const fs::path& path, std::string_view key, AcquisitionFault missing) {
  auto acq = Acquisition::open(path);
  if (!acq) {
    return refused<Acquisition>(missing, fmt::format("{}: {} is not an acquisition: {}", key,
                                                     quoted_name(path), acq.error().detail()));
  }
  return std::move(*acq);
}

// Blocking; only the flagged details are computed.
Found<AcquisitionDetails> details_of(const Acquisition& acq, const DetailFlags& flags) {
  auto failed = [&acq](std::string_view what, const AcquisitionError& error) {
    return refused<AcquisitionDetails>(
        AcquisitionFault::Failed,
        fmt::format("{}: {}: {}", quoted_name(acq.path()), what, explained(error)));
  };
  AcquisitionDetails details;
  if (wanted(flags.path)) details.path = lossy_utf8(acq.path().native());
  if (wanted(flags.metadata)) {
    auto text = acq.metadata_str();
    if (!text) return failed("metadata", text.error());
    details.metadata = std::move(*text);
  }
  if (wanted(flags.len)) {
    auto len = acq.len();
    if (!len) return failed("len", len.error());
    details.len = *len;
  }
  if (wanted(flags.chunk_count)) details.chunk_count = acq.chunk_count();
  if (wanted(flags.total_size)) {
    auto size = acq.total_size();
    if (!size) return failed("total_size", size.error());
    details.total_size = *size;
  }
  return details;
}

// What a job that threw instead of answering is refused with.
std::string job_failed(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return fmt::format("the file work failed: {}", e.what());
  } catch (...) {
  }
  return "the file work failed";
}

// Runs `job` on the handler pool and refuses the request as the job says; a job that throws
// counts as "unknown error occurred".
template <class T>
asio::awaitable<Outcome<T>> on_pool(HandlerContext& ctx, std::function<Found<T>()> job) {
  auto op = run_blocking(*ctx.state.blocking, std::move(job));
  Found<T> found = refused<T>(AcquisitionFault::Failed, {});
  std::exception_ptr thrown;
  try {
    found = co_await std::move(op);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown)
    co_return tl::unexpected(
        ctx.refuse(request_error(AcquisitionFault::Failed), job_failed(thrown)));
  if (!found) {
    co_return tl::unexpected(
        ctx.refuse(request_error(found.error().fault), std::move(found.error().reason)));
  }
  co_return std::move(*found);
}

// Whether `path` lies strictly below `root`, both canonical: compared by components, so
// "/data/acq2" is not inside "/data/acq".
bool strictly_inside(const fs::path& path, const fs::path& root) {
  // Walks both paths in step until the root is used up. With root "/data/acq", the path
  // "/data/acq/run7" matches "/", "data" and "acq" and leaves "run7" over, while "/data/acq2"
  // already differs at the third component.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last component of a root ending in '/'
    if (p == path.end() || *p != *r) return false;
  }
  // Something must be left of `path` once the root has been matched. For the root itself nothing
  // is left, so it does not count as inside itself.
  return p != path.end() && !p->empty();
}

// ---- handlers ----

Found<std::nullptr_t> create_at(const fs::path& path, const Metadata& metadata) {
  auto created = Acquisition::create(path, metadata);
  if (created) return nullptr;
  const auto& error = created.error();
  const auto name = quoted_name(path);
  switch (error.kind()) {
    case AcquisitionErrorKind::InvalidPath:
      return refused<std::nullptr_t>(
          AcquisitionFault::NoPlaceToCreate,
          fmt::format("name: the directory {} cannot be made: {}", name, error.detail()));
    case AcquisitionErrorKind::AlreadyExists:
      return refused<std::nullptr_t>(AcquisitionFault::NameTaken,
                                     fmt::format("name: {} exists already", name));
    case AcquisitionErrorKind::InvalidMetadata:
      return refused<std::nullptr_t>(AcquisitionFault::BadInput,
                                     fmt::format("metadata: {}", error.detail()));
    default:
      return refused<std::nullptr_t>(
          AcquisitionFault::Failed,
          fmt::format("{} cannot be created: {}", name, explained(error)));
  }
}

asio::awaitable<Outcome<std::nullptr_t>> create(HandlerContext& ctx, AcquisitionName query,
                                                AcquisitionMetadata body) {
  auto path = new_name_under_root(ctx, "name", query.name, AcquisitionFault::NoPlaceToCreate);
  if (!path) co_return tl::unexpected(path.error());
  if (body.metadata.size() > ctx.state.settings->max_metadata_bytes) {
    co_return tl::unexpected(
        ctx.refuse(request_error(AcquisitionFault::BadInput),
                   fmt::format("metadata: {} bytes, more than the limit of {} bytes",
                               body.metadata.size(), ctx.state.settings->max_metadata_bytes)));
  }
  // Parsing takes about a third of a second per MB, and creating the directory is file work:
  // both off the event loop. The name is claimed under the root's namespace lock.
  std::function<Found<std::nullptr_t>()> job =
      [root = ctx.state.output_root, path = std::move(*path),
       text = std::move(body.metadata)]() -> Found<std::nullptr_t> {
    auto metadata = Metadata::from_portable_yaml(text);
    if (!metadata)
      return refused<std::nullptr_t>(AcquisitionFault::BadInput, metadata_reason(metadata.error()));
    if (auto why = too_many_channels(metadata->params.model, metadata->params.channels)) {
      return refused<std::nullptr_t>(AcquisitionFault::BadInput, std::move(*why));
    }
    std::lock_guard lock(namespace_mutex(root));
    return create_at(path, *metadata);
  };
  auto reply = co_await on_pool(ctx, std::move(job));
  co_return reply;
}

// Whether `target` (canonical) is the storage worker's output: the same name, or another
// name (a link) that resolves to the same directory.
bool is_output(const fs::path& root, const std::string& output, const std::string& name,
               const fs::path& target) {
  // Equal names settle it without touching the disk.
  if (output == name) return true;
  // The output's name comes from the storage worker and has not been through under_root, so it is
  // checked here before it is joined to the root.
  if (!is_plain_acquisition_name(output)) return false;
  std::error_code ec;
  // Resolving catches links. If the output is "latest", a link to "run7", and `target` is
  // root/run7, the names differ but both lead to the same directory. An output that does not
  // resolve counts as a different one. `root` itself need not be canonical, since it is resolved
  // along with the rest.
  const auto resolved = fs::canonical(root / output, ec);
  return !ec && resolved == target;
}

// Clears the output when it is the acquisition `name` resolved to `resolved` (the canonical
// root and acquisition); any failure to clear it, the request's own included, is an unknown
// error.
asio::awaitable<Outcome<std::nullptr_t>> clear_output_if(
    HandlerContext& ctx, const std::string& name, const std::pair<fs::path, fs::path>& resolved) {
  auto& storage = ctx.state.workers->storage();
  auto requested = co_await storage.output();
  auto output = answered(ctx, kStorageWorker, std::move(requested));
  if (!output) co_return tl::unexpected(output.error());
  if (!*output) co_return nullptr;
  std::function<Found<bool>()> check = [root = resolved.first, output = **output, name,
                                        target = resolved.second]() -> Found<bool> {
    return is_output(root, output, name, target);
  };
  auto deletes_output = co_await on_pool(ctx, std::move(check));
  if (!deletes_output) co_return tl::unexpected(deletes_output.error());
  if (!*deletes_output) co_return nullptr;
  auto cleared = co_await storage.set_output(std::nullopt);
  if (!cleared || !*cleared) {
    co_return tl::unexpected(
        ctx.refuse(request_error(AcquisitionFault::Failed),
                   fmt::format("name: {:?} is the output, which could not be cleared: {}", name,
                               cleared ? cleared->error().reason
                                       : request_failure_reason(kStorageWorker, cleared.error()))));
  }
  co_return nullptr;
}

asio::awaitable<Outcome<std::nullptr_t>> delete_acquisition(HandlerContext& ctx,
                                                            AcquisitionName query) {
  // The empty name and "." resolve to the root itself: refused here with the other names
  // that are not one plain component, before anything is resolved.
  auto path = under_root(ctx, "name", query.name, AcquisitionFault::NotDeletable);
  if (!path) co_return tl::unexpected(path.error());
  // Resolving the paths is file work too: on the pool.
  using Resolved = std::pair<fs::path, fs::path>;  // the root and the acquisition, canonical
  std::function<Found<Resolved>()> resolve = [root = ctx.state.output_root,
                                              path = *path]() -> Found<Resolved> {
    std::error_code ec;
    // A root that does not resolve holds nothing of any name.
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) {
      return refused<Resolved>(AcquisitionFault::NothingToDelete,
                               fmt::format("the output root cannot be resolved: {}", ec.message()));
    }
    fs::path target = fs::canonical(path, ec);
    if (ec) {
      return refused<Resolved>(
          AcquisitionFault::NothingToDelete,
          fmt::format("name: {} cannot be resolved: {}", quoted_name(path), ec.message()));
    }
    const bool directory = fs::is_directory(target, ec);
    if (ec || !directory || !strictly_inside(target, canonical_root)) {
      return refused<Resolved>(
          AcquisitionFault::NotDeletable,
          fmt::format("name: {} is not a directory inside the output root", quoted_name(path)));
    }
    return Resolved{std::move(canonical_root), std::move(target)};
  };
  auto resolved = co_await on_pool(ctx, std::move(resolve));
  if (!resolved) co_return tl::unexpected(resolved.error());
  const fs::path target = resolved->second;

  // Nothing is deleted while a writer records into it: the output is cleared first when it
  // names the acquisition, and should it be set to it again before the removal takes the
  // namespace lock, the removal sees the writer's claim and the round is repeated.
  for (int round = 0;; ++round) {
    auto cleared = co_await clear_output_if(ctx, query.name, *resolved);
    if (!cleared) co_return tl::unexpected(cleared.error());
    std::function<Found<bool>()> job = [root = ctx.state.output_root, path = *path,
                                        target]() -> Found<bool> {
      auto& names = root_namespace(root);
      std::lock_guard lock(names.mutex);
      // The name may have been moved, deleted or made again since it was resolved.
      std::error_code ec;
      if (fs::canonical(path, ec) != target || ec) {
        return refused<bool>(
            AcquisitionFault::NothingToDelete,
            fmt::format("name: {} is gone or was replaced meanwhile", quoted_name(path)));
      }
      if (names.is_recording(target)) return false;
      // An acquisition may hold many large chunk files: the removal runs on the pool.
      std::error_code remove_error;
      fs::remove_all(target, remove_error);
      if (remove_error) {
        return refused<bool>(AcquisitionFault::Failed,
                             fmt::format("{} could not be deleted: {}", quoted_name(target),
                                         remove_error.message()));
      }
      return true;
    };
    auto removed = co_await on_pool(ctx, std::move(job));
    if (!removed) co_return tl::unexpected(removed.error());
    if (*removed) co_return nullptr;
    if (round == 2) {
      co_return tl::unexpected(
          ctx.refuse(request_error(AcquisitionFault::Failed),
                     fmt::format("name: {:?} was made the output again each time it was cleared",
                                 query.name)));
    }
  }
}

asio::awaitable<Outcome<OutputAcquisition>> get_output(HandlerContext& ctx) {
  auto output = co_await ctx.state.workers->storage().output();
  co_return answered(ctx, kStorageWorker, std::move(output))
      .map([](std::optional<std::string>&& name) { return OutputAcquisition{std::move(name)}; });
}

asio::awaitable<Outcome<std::nullptr_t>> set_output(HandlerContext& ctx, OutputAcquisition query) {
  if (query.name) {
    auto path = under_root(ctx, "name", *query.name, AcquisitionFault::NotFoundToRead);
    if (!path) co_return tl::unexpected(path.error());
  }
  auto outcome = co_await ctx.state.workers->storage().set_output(std::move(query.name));
  co_return answered(ctx, kStorageWorker, std::move(outcome), [&ctx](StorageRefusal refusal) {
    return ctx.refuse(request_error(AcquisitionFault::NotFoundToRead),
                      fmt::format("name: {}", refusal.reason));
  }).map(to_null);
}

// Logs what a clean-up of crash leftovers did.
void log_repairs(const std::vector<Repair>& repairs) {
  for (const auto& repair : repairs) {
    if (repair.warning()) {
      TARN_WARN(kTarget, nullptr, repair.describe());
    } else {
      TARN_INFO(kTarget, nullptr, repair.describe());
    }
  }
}

asio::awaitable<Outcome<AcquisitionList>> list(HandlerContext& ctx) {
  // What killed creates and writes left in the root goes first; never waiting for the lock.
  std::function<Found<std::nullptr_t>()> sweep =
      [root = ctx.state.output_root]() -> Found<std::nullptr_t> {
    if (auto repairs = sweep_output_root(root)) log_repairs(*repairs);
    return nullptr;
  };
  auto swept = co_await on_pool(ctx, std::move(sweep));
  if (!swept) co_return tl::unexpected(swept.error());
  auto listing = list_acquisitions_async(*ctx.state.blocking, ctx.state.output_root);
  auto found = co_await std::move(listing);
  AcquisitionList reply;
  reply.acquisitions.reserve(found.size());
  // A name that is not UTF-8 cannot be given back faithfully as JSON text: left out.
  for (const auto& acq : found) {
    if (auto name = acq.name()) reply.acquisitions.push_back(std::move(*name));
  }
  co_return reply;
}

asio::awaitable<Outcome<AcquisitionDetails>> show(HandlerContext& ctx,
                                                  AcquisitionShowParams query) {
  auto path = under_root(ctx, "name", query.name, AcquisitionFault::NotFoundToRead);
  if (!path) co_return tl::unexpected(path.error());
  std::function<Found<AcquisitionDetails>()> job =
      [path = std::move(*path), flags = query.flags]() -> Found<AcquisitionDetails> {
    return open_at(path, "name", AcquisitionFault::NotFoundToRead).and_then([&](Acquisition&& acq) {
      return details_of(acq, flags);
    });
  };
  auto details = co_await on_pool(ctx, std::move(job));
  co_return details;
}

asio::awaitable<Outcome<AllAcquisitionDetails>> show_all(HandlerContext& ctx,
                                                         AcquisitionShowAllParams query) {
  const fs::path root = ctx.state.output_root;
  std::function<Found<std::vector<Acquisition>>()> list_job =
      [root]() -> Found<std::vector<Acquisition>> { return list_acquisitions(root); };
  auto listed = co_await on_pool(ctx, std::move(list_job));
  if (!listed) co_return tl::unexpected(listed.error());

  // One job per acquisition, all started before any is awaited.
  using Job = std::function<Found<AcquisitionDetails>()>;
  std::vector<Job> jobs;
  std::vector<std::string> names;
  for (auto& acq : *listed) {
    auto name = acq.name();
    if (!name) continue;  // not UTF-8: cannot be a JSON key faithfully
    names.push_back(std::move(*name));
    jobs.push_back([acq = std::move(acq), flags = query.flags] { return details_of(acq, flags); });
  }
  AllAcquisitionDetails reply;
  auto all = run_blocking_all(*ctx.state.blocking, std::move(jobs));
  auto results = co_await std::move(all);
  // In listing order: the first failure answers for the whole request; a job that threw is
  // an unknown error.
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) {
      co_return tl::unexpected(ctx.refuse(request_error(AcquisitionFault::Failed),
                                          fmt::format("{:?}: the file work failed", names[i])));
    }
    if (!*results[i]) {
      auto& refusal = results[i]->error();
      co_return tl::unexpected(ctx.refuse(request_error(refusal.fault), std::move(refusal.reason)));
    }
    reply.entries.emplace_back(std::move(names[i]), std::move(**results[i]));
  }
  co_return reply;
}

// Why event `index` of `acq` cannot be had: past the end, or the system's or format's
// explanation. Blocking.
std::string why_no_event(const Acquisition& acq, std::uint64_t index,
                         const AcquisitionError& error) {
  if (error == AcquisitionErrorKind::IndexOutOfBounds) {
    auto count = acq.len();
    if (count && index >= *count) {
      return fmt::format("index: {} is not below the event count {}", index, *count);
    }
  }
  return fmt::format("index {}: {}", index, explained(error));
}

asio::awaitable<Outcome<BinaryBody>> event(HandlerContext& ctx, EventLocator query) {
  auto path = under_root(ctx, "acquisition", query.acquisition, AcquisitionFault::NotFoundToRead);
  if (!path) co_return tl::unexpected(path.error());
  // A large event is streamed from its file, so clients that read slowly (or not at all) do
  // not each hold a copy of it.
  std::function<Found<BinaryBody>()> job = [path = std::move(*path), index = query.index,
                                            pool = ctx.state.blocking]() -> Found<BinaryBody> {
    auto acq = open_at(path, "acquisition", AcquisitionFault::NotFoundToRead);
    if (!acq) return tl::unexpected(acq.error());
    auto event = acq->find(index);
    if (!event) {
      return refused<BinaryBody>(AcquisitionFault::NoSuchEvent,
                                 why_no_event(*acq, index, event.error()));
    }
    if (event->extent.length > kStreamPiece) {
      return BinaryBody{{}, stream_stored_event(std::move(*event), pool)};
    }
    std::string bytes(event->extent.length, '\0');
    auto read =
        event->read(0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    if (!read) {
      return refused<BinaryBody>(AcquisitionFault::NoSuchEvent,
                                 why_no_event(*acq, index, read.error()));
    }
    return BinaryBody{std::move(bytes), nullptr};
  };
  auto reply = co_await on_pool(ctx, std::move(job));
  co_return reply;
}

// Blocking: one event of the acquisition at `path`, parsed (and corrected) as tarnstore reads
// it. The metadata is read again on every call, as tarnstore's `Acquisition` does when opened,
// so an answer never mixes one acquisition's params with another's events.
Found<ParsedEvent> read_parsed_event(const fs::path& path, std::string name,
                                     std::optional<std::uint64_t> index, bool pedestals) {
  auto acq = open_at(path, "acquisition", AcquisitionFault::NotFoundToRead);
  if (!acq) return tl::unexpected(acq.error());
  auto metadata = acq->metadata();
  if (!metadata) {
    return refused<ParsedEvent>(AcquisitionFault::Failed, metadata_reason(metadata.error()));
  }
  const Params& params = metadata->params;
  auto parser = Parser::for_params(params);
  if (!parser) {
    return refused<ParsedEvent>(AcquisitionFault::NoParser,
                                fmt::format("model: {:?} has no parser", lossy_utf8(params.model)));
  }
  auto count = acq->len();
  if (!count) {
    return refused<ParsedEvent>(
        AcquisitionFault::Failed,
        fmt::format("the events cannot be counted: {}", explained(count.error())));
  }
  if (!index) {
    if (*count == 0) {
      return refused<ParsedEvent>(
          AcquisitionFault::NoEvents,
          fmt::format("acquisition: {} holds no events", quoted_name(path)));
    }
    index = *count - 1;
  }
  if (*index >= *count) {
    return refused<ParsedEvent>(
        AcquisitionFault::NoSuchEvent,
        fmt::format("index: {} is not below the event count {}", *index, *count));
  }
  auto bytes = acq->get(*index);
  if (!bytes) {
    return refused<ParsedEvent>(bytes.error() == AcquisitionErrorKind::IndexOutOfBounds
                                    ? AcquisitionFault::NoSuchEvent
                                    : AcquisitionFault::Unreadable,
                                why_no_event(*acq, *index, bytes.error()));
  }
  ParsedEvent out{.acquisition = std::move(name),
                  .index = *index,
                  .event_count = *count,
                  .model = params.model,
                  .channels = params.channels,
                  .windows = params.windows,
                  .samples = params.samples,
                  .event = {}};
  if (auto parsed = parser->parse_into(*bytes, out.event); !parsed) {
    return refused<ParsedEvent>(AcquisitionFault::Unparsable,
                                fmt::format("index {}: {}", *index, message(parsed.error())));
  }
  if (pedestals) {
    // Decoded on every call: the stored pedestals may be replaced at any time.
    if (auto table = load_pedestals(*acq)) {
      if (!table->correct(out.event, params)) {
        return refused<ParsedEvent>(
            AcquisitionFault::PedestalsMismatch,
            fmt::format("index {}: {}", *index, message(CorrectionError::ShapeMismatch)));
      }
      out.pedestals_applied = true;
    }
  }
  return out;
}

asio::awaitable<Outcome<ParsedEvent>> parsed_event(HandlerContext& ctx, ParsedEventLocator query) {
  std::string name;
  if (query.acquisition) {
    name = std::move(*query.acquisition);
  } else if (auto output = ctx.state.workers->storage().output_name()) {
    // The published name needs no round trip through the storage worker's command loop.
    name = std::move(*output);
  } else {
    co_return tl::unexpected(ctx.refuse(request_error(AcquisitionFault::NoOutput),
                                        "acquisition: none given and no output is set"));
  }
  auto path = under_root(ctx, "acquisition", name, AcquisitionFault::NotFoundToRead);
  if (!path) co_return tl::unexpected(path.error());
  std::function<Found<ParsedEvent>()> job =
      [path = std::move(*path), name = std::move(name), index = query.index,
       pedestals = wants_pedestals(query.pedestals)]() mutable {
        return read_parsed_event(path, std::move(name), index, pedestals);
      };
  auto reply = co_await on_pool(ctx, std::move(job));
  co_return reply;
}

std::string unknown_kind(std::string_view type) {
  std::string names;
  for (auto kind : kMiscDataKinds)
    names += fmt::format("{}{}", names.empty() ? "" : ", ", to_string(kind));
  return fmt::format("type: {:?} is not a misc data type ({})", type, names);
}

asio::awaitable<Outcome<BinaryBody>> misc_data(HandlerContext& ctx, MiscDataLocator query) {
  auto path = under_root(ctx, "acquisition", query.acquisition, AcquisitionFault::NotFoundToRead);
  if (!path) co_return tl::unexpected(path.error());
  auto kind = misc_data_kind_from_str(query.type);
  if (!kind) {
    co_return tl::unexpected(
        ctx.refuse(request_error(AcquisitionFault::BadInput), unknown_kind(query.type)));
  }
  std::function<Found<BinaryBody>()> job = [path = std::move(*path),
                                            kind = *kind]() -> Found<BinaryBody> {
    auto acq = open_at(path, "acquisition", AcquisitionFault::NotFoundToRead);
    if (!acq) return tl::unexpected(acq.error());
    auto bytes = acq->misc_data(kind);
    if (!bytes) {
      if (bytes.error() == AcquisitionErrorKind::NoSuchMiscData) {
        return refused<BinaryBody>(
            AcquisitionFault::NoMiscData,
            fmt::format("type: the acquisition holds no {} data", to_string(kind)));
      }
      return refused<BinaryBody>(AcquisitionFault::Failed,
                                 fmt::format("type: the {} data cannot be read: {}",
                                             to_string(kind), explained(bytes.error())));
    }
    return BinaryBody{std::string(bytes->begin(), bytes->end()), nullptr};
  };
  auto reply = co_await on_pool(ctx, std::move(job));
  co_return reply;
}

asio::awaitable<Outcome<std::nullptr_t>> set_misc_data(HandlerContext& ctx, MiscDataLocator query,
                                                       std::string body) {
  auto path = under_root(ctx, "acquisition", query.acquisition, AcquisitionFault::NotFoundToRead);
  if (!path) co_return tl::unexpected(path.error());
  auto kind = misc_data_kind_from_str(query.type);
  if (!kind) {
    co_return tl::unexpected(
        ctx.refuse(request_error(AcquisitionFault::BadInput), unknown_kind(query.type)));
  }
  std::function<Found<std::nullptr_t>()> job = [root = ctx.state.output_root,
                                                path = std::move(*path), kind = *kind,
                                                body = std::move(body)]() -> Found<std::nullptr_t> {
    // Held while writing, so that a delete never meets a half-written file in the directory.
    std::lock_guard lock(namespace_mutex(root));
    auto acq = open_at(path, "acquisition", AcquisitionFault::NotFoundToRead);
    if (!acq) return tl::unexpected(acq.error());
    // Under the lock no write of this process is under way: what a killed one left goes.
    log_repairs(remove_stale_temporaries(acq->path()));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                              body.size());
    auto written = acq->set_misc_data(kind, bytes);
    if (!written) {
      return refused<std::nullptr_t>(AcquisitionFault::Failed,
                                     fmt::format("type: the {} data cannot be written: {}",
                                                 to_string(kind), explained(written.error())));
    }
    return nullptr;
  };
  auto reply = co_await on_pool(ctx, std::move(job));
  co_return reply;
}

// Whether renaming the entry `source` (named `name`) takes the output's directory away: the
// output's own name, or the directory another output name (a link) leads to. Renaming a link
// moves only the link, so a link as the source moves the output only by name. Blocking.
asio::awaitable<Outcome<std::nullptr_t>> move_acquisition(HandlerContext& ctx,
                                                          AcquisitionMoveRequest query) {
  auto source = under_root(ctx, "source_name", query.source_name, AcquisitionFault::NotFoundToMove);
  if (!source) co_return tl::unexpected(source.error());
  auto dest =
      new_name_under_root(ctx, "dest_name", query.dest_name, AcquisitionFault::DestinationUnusable);
  if (!dest) co_return tl::unexpected(dest.error());
  // A directory a writer records into is never renamed: the writers' claims are read under
  // the same lock as they are made.
  std::function<Found<std::nullptr_t>()> job =
      [root = ctx.state.output_root, name = query.source_name, source = std::move(*source),
       dest = std::move(*dest)]() -> Found<std::nullptr_t> {
    auto& names = root_namespace(root);
    std::lock_guard lock(names.mutex);
    auto acq = open_at(source, "source_name", AcquisitionFault::NotFoundToMove);
    if (!acq) return tl::unexpected(acq.error());
    if (names.is_recording(source)) {
      return refused<std::nullptr_t>(AcquisitionFault::SourceIsOutput,
                                     fmt::format("source_name: {:?} is being recorded into", name));
    }
    // A rename replaces an empty directory and reports a full one as ENOTEMPTY rather than
    // EEXIST: any existing destination is refused here instead, so nothing is ever replaced.
    std::error_code ec;
    const auto existing = fs::symlink_status(dest, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return refused<std::nullptr_t>(
          AcquisitionFault::DestinationUnusable,
          fmt::format("dest_name: {} cannot be looked up: {}", quoted_name(dest), ec.message()));
    }
    if (!ec && fs::exists(existing)) {
      return refused<std::nullptr_t>(AcquisitionFault::DestinationUnusable,
                                     "dest_name: something of that name exists already");
    }
    auto moved = acq->move_to(dest);
    if (!moved) {
      const auto kind = moved.error().kind();
      return refused<std::nullptr_t>(
          kind == AcquisitionErrorKind::InvalidPath || kind == AcquisitionErrorKind::AlreadyExists
              ? AcquisitionFault::DestinationUnusable
              : AcquisitionFault::Failed,
          fmt::format("{} cannot be renamed to {}: {}", quoted_name(source), quoted_name(dest),
                      explained(moved.error())));
    }
    return nullptr;
  };
  auto reply = co_await on_pool(ctx, std::move(job));
  co_return reply;
}

// ---- routes ----

// The description repeats the summary, then adds `details` as a paragraph of its own.
openapi::Operation operation(std::string id, std::string summary, std::string_view details,
                             std::vector<openapi::ApiResponse> responses) {
  // Fixes the tag, so that every operation of this group is listed under the same heading in the
  // API description.
  return openapi::operation(kTag, std::move(id), std::move(summary), details, std::move(responses));
}

// State is recorded unless the caller passes false, as the create route does.
SpanOptions logged(std::vector<std::string> input_names, bool record_state = true) {
  return SpanOptions{.target = std::string(kTarget),
                     .record_state = record_state,
                     .input_names = std::move(input_names)};
}

// Endpoints whose work is not logged at all.
SpanOptions silent() {
  // One list of two input names serves both handlers with a single input, such as `event`, and
  // `set_misc_data`, which has two.
  return SpanOptions{.target = std::string(kTarget),
                     .record_state = false,
                     .input_names = {"", ""},
                     .log_errors = false};
}

// The usual OpenAPI form for raw bytes, shared by the two binary replies and the request body of
// set_misc_data.
json::object binary_schema() { return json::object{{"type", "string"}, {"format", "binary"}}; }

std::vector<Route> routes() {
  using openapi::schema_ref;
  const std::string_view kRetrieved = "Successfully retrieved acquisition information";
  std::vector<Route> out;
  out.push_back(make_route<Query<AcquisitionName>, Json<AcquisitionMetadata>>(
      http::verb::post, "/acq",
      operation("create", "Create a new acquisition.",
                "Creates a new acquisition in the root directory of the server.\n"
                "The acquisition cannot already exist.",
                {{"200", "Acquisition created successfully"},
                 {"400", "Acquisition name is invalid"},
                 {"500", "Server failed to create acquisition"}}),
      logged({"", ""}, false), create));
  out.push_back(make_route<>(
      http::verb::get, "/acq/output",
      operation("get_output", "Get the output acquisition.",
                "Gets the name of the acquisition currently used for data output.",
                {{"200", "Always", schema_ref("OutputAcquisition")}, openapi::timeout_response()}),
      SpanOptions{.target = std::string(kTarget), .log_errors = false}, get_output));
  out.push_back(make_route<Query<OutputAcquisition>>(
      http::verb::put, "/acq/output",
      operation("set_output", "Set the output acquisition.",
                "Sets the name of the acquisition currently used for data output.\n"
                "Must be an existing acquisition.",
                {{"200", "Output changed successfully"},
                 {"400", "No acquisition with the given name"},
                 openapi::timeout_response()}),
      logged({"query"}), set_output));
  out.push_back(make_route<Query<AcquisitionShowParams>>(
      http::verb::get, "/acq/show",
      operation("show", "Fetch acquisition details.",
                "Gets a YAML-encoded string describing the acquisition.",
                {{"200", std::string(kRetrieved), schema_ref("AcquisitionDetails")},
                 {"400", "No acquisition with the given name"},
                 {"500", "Server failed to read the acquisition"}}),
      logged({"query"}), show));
  out.push_back(make_route<Query<AcquisitionShowAllParams>>(
      http::verb::get, "/acq/show-all",
      operation("show_all", "Fetch details for all acquisitions.", {},
                {{"200", std::string(kRetrieved), schema_ref("AllAcquisitionDetails")},
                 {"400", "No acquisition with the given name"},
                 {"500", "Server failed to read an acquisition"}}),
      logged({"query"}), show_all));
  out.push_back(make_route<Query<EventLocator>>(
      http::verb::get, "/acq/event",
      operation("event", "Fetch an event from an acquisition.",
                "Gets a single event from an acquisition as raw binary.",
                {{"200", std::string(kRetrieved), binary_schema(), "application/octet-stream"},
                 {"400", "No acquisition with the given name, or the index is out of bounds."},
                 {"500", "Server failed to read the event"}}),
      silent(), event));
  out.push_back(make_route<Query<ParsedEventLocator>>(
      http::verb::get, "/acq/event/parsed",
      operation("parsed_event", "Fetch an event from an acquisition, parsed.",
                "Gets a single event parsed by the parser of the acquisition's model, as "
                "`tarnstore.Acquisition.parsed_event` gives it, with the acquisition's params. "
                "Without `acquisition` the current output acquisition is read, without `index` "
                "its newest event. With `pedestals=true` the stored pedestals are subtracted "
                "when they are usable (`pedestals_applied` tells), as the CSV export does; "
                "pedestals that do not fit the event are refused with 422, never answered "
                "uncorrected. Values that are not finite numbers are null.",
                {{"200", "The event, parsed", schema_ref("ParsedEvent")},
                 {"400", "No acquisition with the given name, or the index is out of bounds"},
                 {"409",
                  "No acquisition named and no output set, the acquisition holds no "
                  "events, or its model has no parser"},
                 {"422", "The event cannot be parsed, or the pedestals do not match it"},
                 {"500", "Server failed to read the acquisition or the event"}}),
      // A page polls this before anything is recorded: the states it waits out stay at
      // DEBUG; what is wrong with the data or the server is an ERROR.
      SpanOptions{
          .target = std::string(kTarget),
          .record_state = false,
          .input_names = {"query"},
          .quiet_errors = {RequestError::InvalidAcquisitionName, RequestError::NoSuchAcquisition,
                           RequestError::EventIndexOutOfBounds, RequestError::NoOutputAcquisition,
                           RequestError::NoEvents, RequestError::NoParserForModel}},
      parsed_event));
  out.push_back(
      make_route<>(http::verb::get, "/acq/list",
                   operation("list", "List all acquisitions.",
                             "Gets a list of all acquisitions existing in the root directory "
                             "of the server.",
                             {{"200", std::string(kRetrieved), schema_ref("AcquisitionList")}}),
                   SpanOptions{.target = std::string(kTarget), .log_errors = false}, list));
  out.push_back(make_route<Query<AcquisitionName>>(
      http::verb::delete_, "/acq",
      operation("delete", "Delete an acquisition.",
                "Deletes an existing acquisition with the given name.",
                {{"200", "Successfully deleted the acquisition"},
                 {"400", "No acquisition with the given name"},
                 openapi::timeout_response(),
                 {"500", "Server failed to delete acquisition"}}),
      logged({"payload"}), delete_acquisition));
  out.push_back(make_route<Query<MiscDataLocator>>(
      http::verb::get, "/acq/misc-data",
      operation(
          "misc_data", "Get misc data from an acquisition", {},
          {{"200", "Successfully retrieved misc data", binary_schema(), "application/octet-stream"},
           {"400", "No acquisition with the given name or no such misc data"},
           {"500", "Server failed to read misc data"}}),
      silent(), misc_data));
  auto set_misc = operation("set_misc_data", "Set misc data for an acquisition", {},
                            {{"200", "Successfully set misc data"},
                             {"400", "No acquisition with the given name or no such misc data"},
                             {"500", "Server failed to write misc data"}});
  set_misc.request_body =
      openapi::request_body(binary_schema(), "application/octet-stream", "Raw misc data");
  // An empty body stores empty data.
  set_misc.request_body.as_object()["required"] = false;
  out.push_back(make_route<Query<MiscDataLocator>, RawBody>(
      http::verb::put, "/acq/misc-data", std::move(set_misc), silent(), set_misc_data));
  out.push_back(make_route<Query<AcquisitionMoveRequest>>(
      http::verb::put, "/acq/move",
      operation("move_acquisition", "Move acquisition from one place to another.",
                "Currently this only works for renaming within the root directory",
                {{"200", "Successfully moved acquisition"},
                 {"400", "No acquisition with the given name or invalid destination name"},
                 {"409", "Acquisition is the current output"},
                 openapi::timeout_response(),
                 {"500", "Server failed to move the acquisition for an unknown reason"}}),
      silent(), move_acquisition));
  return out;
}

// ---- component schemas ----

// The request body's component; the replies' come from their tables.
void add_schemas(json::object& schemas) {
  using openapi::string_schema;

  auto metadata_text = openapi::described(
      string_schema(),
      "Metadata for an acquisition, expected to be YAML-encoded.\n\n"
      "The text is one YAML document holding a mapping with two keys:\n\n"
      "- `params`, a mapping with `model` (the board model, a string such as `falkenv3`, "
      "which selects the event parser), `channels`, `windows` and `samples` (unsigned "
      "integers: the board's channel count, its sample windows and the samples per window), "
      "then any further keys the model's parser reads (such as `chanmask`), unsigned "
      "integers;\n"
      "- `registers`, a mapping of the board's register settings, kept as given (`{}` when "
      "there are none).\n\n"
      "Other top-level keys are ignored; a key may appear only once. Text that is not of "
      "this shape is refused with 400 \"invalid arguments\".");
  schemas["AcquisitionMetadata"] = openapi::object_schema(
      "Schema for acquisition metadata.", json::object{{"metadata", std::move(metadata_text)}},
      json::array{"metadata"});
  schemas["AcquisitionMetadata"].as_object()["example"] =
      json::object{{"metadata",
                    "params:\n  model: falkenv3\n  channels: 16\n  windows: 512\n  samples: 32\n"
                    "registers:\n  trigger_mode: 1\n  pedestal: 2048\n"}};
}

}  // namespace

EndpointGroup acquisition_endpoints() {
  EndpointGroup group;
  group.routes = routes();
  add_schemas(group.schemas);
  group.add_replies<OutputAcquisition, AcquisitionDetails, AllAcquisitionDetails, ParsedEvent,
                    AcquisitionList>();
  return group;
}

}  // namespace tarn
