#include "acq/board_models.h"

#include <array>

#include "acq/parse/parser.h"
#include "acq/parse/words.h"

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

// Channel limits: a 16-bit header word whose channel field sits above the window label
// (falkenv3 from bit 9, falkenv3s and ivorel16 from bit 8, belmorv3 from bit 10); corvix adds
// 16 chips (4 bits) to an 8-bit chip-local field; the gralion and hestra fields name any
// 16-bit channel; jastel96 boards have 96.
// The Gralion evaluation boards send each event as several stamped packets; gralionv2_eval
// is recorded with that packager but has no event format of its own to read.
constexpr std::array kModels = {
    BoardModel{"falkenv3", EventKind::Falkenv3, &kFalkenv3Format, Default, false, 128},
    BoardModel{"dunmerev2", EventKind::Dunmerev2, &kFalkenv3Format, Default, false, 128},
    BoardModel{"falkenv3s", EventKind::Falkenv3S, &kFalkenv3sFormat, Default, false, 256},
    BoardModel{"belmorv3", EventKind::Belmorv3, &kBelmorv3Format, Default, false, 64},
    BoardModel{"corvix_dunmere", EventKind::Corvix, &kCorvixFormat, Default, false, 4096},
    BoardModel{"corvix_falken", EventKind::Corvix, &kCorvixFormat, Default, false, 4096},
    BoardModel{"gralionv1_evalr2", EventKind::Gralionv1, &kGralionv1Format, Gralion, true, kMaxChannels},
    BoardModel{"gralionv2_eval", EventKind::Gralionv1, nullptr, Gralion, false, kMaxChannels},
    BoardModel{"hestra", EventKind::Hestrav1, &kHestraFormat, Default, false, kMaxChannels},
    BoardModel{"ivorel16", EventKind::Ivorel16, &kIvorel16Format, Default, false, 256},
    BoardModel{"jastel96", EventKind::Jastel96, &kJastel96Format, Default, false, 96},
};

}  // namespace

std::span<const BoardModel> board_models() { return kModels; }

const BoardModel* find_board_model(std::string_view name) {
  for (const auto& model : kModels)
    if (model.name == name) return &model;
  return nullptr;
}

std::uint64_t max_channels(std::string_view name) {
  const BoardModel* model = find_board_model(name);
  return model ? model->max_channels : kMaxChannels;
}

}  // namespace tarn
