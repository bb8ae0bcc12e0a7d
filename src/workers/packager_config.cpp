/*
 * Renders a packager configuration as text for the log and picks the packager variant by looking
 * the model up in the board table.
 */
#include "workers/packager_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarn {

std::string debug_bytes(const Bytes& bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

std::string PackagerConfig::debug() const {
  // {:?} quotes and escapes the model, so stray spaces or control characters in it show.
  return fmt::format("PackagerConfig {{ model: {:?}, event_stop_word: {}, answer_stop_word: {} }}",
                     model, debug_bytes(event_stop_word), debug_bytes(answer_stop_word));
}

PackagerVariant select_variant(std::string_view model) {
  const BoardModel* entry = find_board_model(model);
  return entry ? entry->packager : PackagerVariant::Default;
}

}  // namespace tarn
