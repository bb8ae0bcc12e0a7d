/*
 * Picks the packaging loop for the configured board model and runs it to its end. The default
 * steps keep no state between passes, so they have nothing to do after a wait or at the finish.
 */
#include "workers/packager_task.h"

#include <string_view>

#include <fmt/format.h>

#include "logging/log.h"
#include "workers/gralion_packager.h"
#include "workers/packager.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::packager";

// The default variant: every event cut goes out as it is; answers are logged.
class DefaultSteps final : public PackagerSteps {
 public:
  bool yields() const override { return true; }
  void after_wait(PackagerOutput&) override {}
  void pass(Packages& packages, PackagerOutput& out) override {
    // Answers of a pass go out before its events, whatever their order in the stream; order holds
    // only within each channel.
    out.send_answers(packages.answers, true);
    for (auto& event : packages.events) out.send_event(event);
  }
  void finish(PackagerOutput&) noexcept override {}
  void log_stopped(const log::Span& span) const override {
    TARN_DEBUG(kTarget, &span, "Package worker stopped");
  }
};

}  // namespace

// Takes both arguments by value: the loops hold references to them, so they must live in this
// coroutine's frame until the awaited loop is done.
asio::awaitable<void> run_packager(PackagerConfig config, PackagerChannels channels) {
  log::Span span(log::Level::Info, kTarget, "run_packager_impl");
  TARN_DEBUG(kTarget, &span, fmt::format("Running package worker with config: {}", config.debug()));
  if (select_variant(config.model) == PackagerVariant::Gralion) {
    TARN_DEBUG(kTarget, &span, "SELECTING GRALION PACKAGER");
    co_await gralion_packager_loop(config, channels, span);
  } else {
    TARN_DEBUG(kTarget, &span, "SELECTING DEFAULT PACKAGER");
    DefaultSteps steps;
    co_await run_packager_loop(config, channels, span, steps);
  }
}

}  // namespace tarn
