// The board models this system knows, in one table: for each model string (exact and
// case-sensitive, as clients and metadata files write it) the event record kind and parser
// that read its events, the packager variant that cuts its stream, and whether its events
// carry per-window timing values (the record's `timing`, the CSV's timing columns).
// Everything that depends on the model asks this table; adding a model is one file under
// parse/ that defines its `ModelFormat` (key table and parse function) and one line in
// board_models.cpp. The table also gives `Parser::for_params` and the other model-string
// lookups of acq/parse/parser.h their answers: the table depends on the parse framework,
// never the reverse.
//
// A model may be known without a parser yet (its events are recorded, but reading them fails
// with `UnsupportedModel`), and a model string that is not in the table gets the default
// packager and no parser.
//
// Thread safety: the table is immutable; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "acq/parse/event.h"

namespace tarn {

struct ModelFormat;

// How the packager cuts a model's stream: by stop words alone, or by the Gralion family's
// stamped packets merged into events.
enum class PackagerVariant { Default, Gralion };

struct BoardModel {
  std::string_view name;
  EventKind kind;
  // The parser, or nullptr while none is built for this model.
  const ModelFormat* format;
  PackagerVariant packager;
  // Whether its events carry timing values: its record kind has them and it has a parser.
  bool timing;
  // The most channels an acquisition of this model may name: as many channel numbers as its
  // events' channel fields can carry (widened masks included), or the board's own count.
  std::uint64_t max_channels;
};

// Every known model, in the order lists show them.
std::span<const BoardModel> board_models();
// The entry of `name`, or nullptr for a model string not in the table.
const BoardModel* find_board_model(std::string_view name);
// The most channels an acquisition of model `name` may name: the table's `max_channels`, and
// for a model not in the table the 65536 slots no parser goes beyond.
std::uint64_t max_channels(std::string_view name);

}  // namespace tarn
