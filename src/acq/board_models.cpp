#include "acq/board_models.h"

#include <array>

#include "acq/parse/parser.h"

namespace tarn {

// Formats defined by the model files under parse/.
extern const ModelFormat kFalkenv3Format;  // falkenv3.cpp
extern const ModelFormat kFalkenv3sFormat; // falkenv3s.cpp
extern const ModelFormat kBelmorv3Format;  // belmorv3.cpp
extern const ModelFormat kCorvixFormat;    // corvix.cpp
extern const ModelFormat kHestraFormat;    // hestra.cpp
extern const ModelFormat kIvorel16Format;  // ivorel16.cpp
extern const ModelFormat kJastel96Format;  // jastel96.cpp
extern const ModelFormat kGralionv1Format; // gralionv1.cpp

namespace {

using enum PackagerVariant;

// The Gralion evaluation boards send each event as several stamped packets; gralionv2_eval
// is recorded with that packager but has no event format of its own to read.
constexpr std::array kModels = {
    BoardModel{"falkenv3", EventKind::Falkenv3, &kFalkenv3Format, Default, false},
    BoardModel{"dunmerev2", EventKind::Dunmerev2, &kFalkenv3Format, Default, false},
    BoardModel{"falkenv3s", EventKind::Falkenv3S, &kFalkenv3sFormat, Default, false},
    BoardModel{"belmorv3", EventKind::Belmorv3, &kBelmorv3Format, Default, false},
    BoardModel{"corvix_dunmere", EventKind::Corvix, &kCorvixFormat, Default, false},
    BoardModel{"corvix_falken", EventKind::Corvix, &kCorvixFormat, Default, false},
    BoardModel{"gralionv1_evalr2", EventKind::Gralionv1, &kGralionv1Format, Gralion, true},
    BoardModel{"gralionv2_eval", EventKind::Gralionv1, nullptr, Gralion, false},
    BoardModel{"hestra", EventKind::Hestrav1, &kHestraFormat, Default, false},
    BoardModel{"ivorel16", EventKind::Ivorel16, &kIvorel16Format, Default, false},
    BoardModel{"jastel96", EventKind::Jastel96, &kJastel96Format, Default, false},
};

}  // namespace

std::span<const BoardModel> board_models() { return kModels; }

const BoardModel* find_board_model(std::string_view name) {
  for (const auto& model : kModels)
    if (model.name == name) return &model;
  return nullptr;
}

}  // namespace tarn
