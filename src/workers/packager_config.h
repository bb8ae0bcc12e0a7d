// What the packager runs with: the board model and the two stop words that end events and
// answers. Set by the client as a whole (PUT /server/data-format); either word may be empty
// and the two may be equal. The model picks the packager variant.
// Thread safety: a plain value, copied freely.
#pragma once

#include <string>
#include <string_view>

#include "acq/board_models.h"
#include "workers/bytes.h"

namespace tarn {

struct PackagerConfig {
  std::string model;
  Bytes event_stop_word;
  Bytes answer_stop_word;

  // PackagerConfig { model: "falkenv3", event_stop_word: [250, 206], answer_stop_word: [] }
  std::string debug() const;

  bool operator==(const PackagerConfig&) const = default;
};

// The variant the table of board models gives the model; the default one for a model string
// not in the table (the match is exact: case and spaces matter).
PackagerVariant select_variant(std::string_view model);

// [250, 206]: bytes in decimal, as log lines show stop words and answers.
std::string debug_bytes(const Bytes& bytes);

}  // namespace tarn
