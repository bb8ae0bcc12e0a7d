/*
 * Holds the mutex-guarded parts of the pipeline's figures and turns all of them into one JSON
 * object. The counters are reached through a table that pairs each shown name with a pointer to
 * its member, so a counter left out of the table is still counted but does not appear in the
 * snapshot. The accessors lock for a single copy or move each, and `snapshot` goes through them.
 */
#include "workers/pipeline_stats.h"

#include <array>
#include <string_view>
#include <utility>

namespace tarn {

namespace {

struct NamedCounter {
  std::string_view name;
  // A pointer to member, not to a value: it is applied to the object being read, so one constant
  // table serves every instance.
  PipelineStats::Counter PipelineStats::*counter;
};

// The order in which the figures are shown.
constexpr std::array kCounters{
    NamedCounter{"link_errors", &PipelineStats::link_errors},
    NamedCounter{"link_losses", &PipelineStats::link_losses},
    NamedCounter{"link_reopen_attempts", &PipelineStats::link_reopen_attempts},
    NamedCounter{"link_reopens", &PipelineStats::link_reopens},
    NamedCounter{"datagrams_malformed", &PipelineStats::datagrams_malformed},
    NamedCounter{"board_bytes", &PipelineStats::board_bytes},
    NamedCounter{"board_chunks_dropped", &PipelineStats::board_chunks_dropped},
    NamedCounter{"board_bytes_dropped", &PipelineStats::board_bytes_dropped},
    NamedCounter{"unformatted_bytes_dropped", &PipelineStats::unformatted_bytes_dropped},
    NamedCounter{"unterminated_bytes_dropped", &PipelineStats::unterminated_bytes_dropped},
    NamedCounter{"restart_bytes_dropped", &PipelineStats::restart_bytes_dropped},
    NamedCounter{"format_change_bytes_dropped", &PipelineStats::format_change_bytes_dropped},
    NamedCounter{"events_cut", &PipelineStats::events_cut},
    NamedCounter{"answers_cut", &PipelineStats::answers_cut},
    NamedCounter{"events_dropped", &PipelineStats::events_dropped},
    NamedCounter{"event_bytes_dropped", &PipelineStats::event_bytes_dropped},
    NamedCounter{"no_output_events_dropped", &PipelineStats::no_output_events_dropped},
    NamedCounter{"no_output_event_bytes_dropped", &PipelineStats::no_output_event_bytes_dropped},
    NamedCounter{"oversized_events_dropped", &PipelineStats::oversized_events_dropped},
    NamedCounter{"oversized_event_bytes_dropped", &PipelineStats::oversized_event_bytes_dropped},
    NamedCounter{"events_written", &PipelineStats::events_written},
    NamedCounter{"event_bytes_written", &PipelineStats::event_bytes_written},
    NamedCounter{"writer_errors", &PipelineStats::writer_errors},
    NamedCounter{"writer_events_dropped", &PipelineStats::writer_events_dropped},
    NamedCounter{"answers_dropped", &PipelineStats::answers_dropped},
    NamedCounter{"answer_bytes_dropped", &PipelineStats::answer_bytes_dropped},
};

}  // namespace

void PipelineStats::set_last_writer_error(std::string text) {
  std::lock_guard lock(mutex_);
  last_writer_error_ = std::move(text);
}

std::string PipelineStats::last_writer_error() const {
  std::lock_guard lock(mutex_);
  return last_writer_error_;
}

void PipelineStats::set_data_format_model(std::string model) {
  std::lock_guard lock(mutex_);
  data_format_model_ = std::move(model);
}

std::optional<std::string> PipelineStats::data_format_model() const {
  std::lock_guard lock(mutex_);
  return data_format_model_;
}

// A null pointer clears the link, and `link_status` then returns nullopt.
void PipelineStats::set_link(std::shared_ptr<const LinkHealth> health) {
  std::lock_guard lock(mutex_);
  link_ = std::move(health);
}

// Copies the shared pointer under the lock and asks for the status after releasing it. The copy
// keeps the health object alive if `set_link` replaces it meanwhile, and the mutex is not held
// during the call.
std::optional<LinkStatus> PipelineStats::link_status() const {
  std::shared_ptr<const LinkHealth> health;
  {
    std::lock_guard lock(mutex_);
    health = link_;
  }
  if (!health) return std::nullopt;
  return health->status();
}

// Must not hold `mutex_` itself: `link_status` and `last_writer_error` lock it, and a `std::mutex`
// cannot be locked twice by one thread.
boost::json::object PipelineStats::snapshot() const {
  boost::json::object out;
  if (auto link = link_status()) {
    out["link_state"] = name(link->state);
    // A link that is up shows null for reason and time, even if its status carries values there.
    const bool up = link->state == LinkState::Up;
    out["link_reason"] = up ? boost::json::value(nullptr) : boost::json::value(link->reason);
    out["link_since"] =
        up ? boost::json::value(nullptr) : boost::json::value(utc_text(link->since));
  } else {
    out["link_state"] = nullptr;
    out["link_reason"] = nullptr;
    out["link_since"] = nullptr;
  }
  const auto drops = kernel_drops->read();
  if (drops.current) {
    out["kernel_drops"] = *drops.current;
  } else {
    out["kernel_drops"] = nullptr;
  }
  out["kernel_drops_total"] = drops.total;
  // Inside the loop `name` is the table's text and hides the function used for the link state
  // above.
  for (const auto& [name, counter] : kCounters) {
    out[name] = (this->*counter).load(std::memory_order_relaxed);
  }
  auto error = last_writer_error();
  // An empty text stands for no failure yet, so it is shown as null.
  if (error.empty()) {
    out["last_writer_error"] = nullptr;
  } else {
    out["last_writer_error"] = std::move(error);
  }
  return out;
}

}  // namespace tarn
