/*
 * Maps model names to event formats through one constant table that both lookup functions read;
 * names can share a format, as falkenv3 and dunmerev2 do.
 */
#include "boardsim/models.h"

#include <array>

namespace tarn::boardsim {

// Formats defined by the model_*.cpp files.
extern const EventFormat kFalkenv3Events;
extern const EventFormat kFalkenv3sEvents;
extern const EventFormat kBelmorv3Events;
extern const EventFormat kCorvixEvents;
extern const EventFormat kGralionv1Events;
extern const EventFormat kHestraEvents;
extern const EventFormat kIvorel16Events;
extern const EventFormat kJastel96Events;

namespace {

const std::array kModels = {
    SimulatedModel{"falkenv3", &kFalkenv3Events, "face"},
    SimulatedModel{"dunmerev2", &kFalkenv3Events, "face"},
    SimulatedModel{"falkenv3s", &kFalkenv3sEvents, "face"},
    SimulatedModel{"belmorv3", &kBelmorv3Events, "face"},
    SimulatedModel{"corvix_dunmere", &kCorvixEvents, "face"},
    SimulatedModel{"corvix_falken", &kCorvixEvents, "face"},
    SimulatedModel{"gralionv1_evalr2", &kGralionv1Events, "fa5a"},
    SimulatedModel{"hestra", &kHestraEvents, "face"},
    SimulatedModel{"ivorel16", &kIvorel16Events, "face"},
    SimulatedModel{"jastel96", &kJastel96Events, "face"},
};

}  // namespace

std::span<const SimulatedModel> simulated_models() { return kModels; }

// Scans in table order; the result points into the static table, so it stays valid and is not the
// caller's to free.
const SimulatedModel* find_simulated_model(std::string_view name) {
  for (const auto& model : kModels)
    if (model.name == name) return &model;
  return nullptr;
}

// Needs at least 2 windows to leave one to read: 1 gives 0, and 0 wraps to the largest unsigned.
// The formats using it set their lower window limit to 2.
unsigned all_windows_but_one(const EventShape& shape) { return shape.windows - 1; }
unsigned all_windows(const EventShape& shape) { return shape.windows; }

}  // namespace tarn::boardsim
