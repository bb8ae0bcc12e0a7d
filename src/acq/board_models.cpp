#include "acq/board_models.h"

#include <array>

#include "acq/parse/parser.h"

namespace tarn {

// Formats defined by the model files under parse/.
extern const ModelFormat kFalkenv3Format;  // falkenv3.cpp
extern const ModelFormat kGralionv1Format;  // gralionv1.cpp

namespace {

using enum PackagerVariant;

// The Gralion evaluation boards send each event as several stamped packets; gralionv2_eval
// is recorded with that packager but has no event format of its own to read.
constexpr std::array kModels = {
    BoardModel{"falkenv3", EventKind::Falkenv3, &kFalkenv3Format, Default, false},
    BoardModel{"dunmerev2", EventKind::Dunmerev2, &kFalkenv3Format, Default, false},
    BoardModel{"falkenv3s", EventKind::Falkenv3S, nullptr, Default, false},
    BoardModel{"belmorv3", EventKind::Belmorv3, nullptr, Default, false},
    BoardModel{"corvix_dunmere", EventKind::Corvix, nullptr, Default, false},
    BoardModel{"corvix_falken", EventKind::Corvix, nullptr, Default, false},
    BoardModel{"gralionv1_evalr2", EventKind::Gralionv1, &kGralionv1Format, Gralion, true},
    BoardModel{"gralionv2_eval", EventKind::Gralionv1, nullptr, Gralion, false},
    BoardModel{"hestra", EventKind::Hestrav1, nullptr, Default, false},
    BoardModel{"ivorel16", EventKind::Ivorel16, nullptr, Default, false},
    BoardModel{"jastel96", EventKind::Jastel96, nullptr, Default, false},
};

}  // namespace

std::span<const BoardModel> board_models() { return kModels; }

const BoardModel* find_board_model(std::string_view name) {
  for (const auto& model : kModels)
    if (model.name == name) return &model;
  return nullptr;
}

}  // namespace tarn
