// Event parsing from arbitrary bytes and parameters, for every board model of the table. A
// parse must either fail with an error kind or give a record whose lists agree with each
// other; whatever parses must also survive pedestal correction and CSV rendering.
//
// Input layout (make_parse_seed.py writes it):
//   byte 0       model: index into board_models(), modulo the table's size
//   byte 1       channels
//   bytes 2-3    windows (little-endian)
//   byte 4       samples
//   bytes 5-7    which keys are set (little-endian bit mask): bits 0-21 the numeric keys of
//                kKeys in order, bit 22 the `stop_word` text
//   then         2 bytes (little-endian) per numeric key that is set, in kKeys order, and
//                4 bytes of `stop_word` text if that bit is set
//   the rest     the event
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include <yaml-cpp/yaml.h>

#include "acq/board_models.h"
#include "acq/csv_export.h"
#include "acq/parse/parser.h"
#include "acq/pedestal.h"

namespace {

constexpr std::array<const char*, 22> kKeys = {
    "abs_wind_mask",    "chan_shift",       "chanmask",          "chip_stop_word", "data_mask",
    "databitmask",      "datamask",         "n_channel_headers", "n_chip_footers", "n_chip_headers",
    "n_event_footers",  "n_event_headers",  "n_footer_words",    "n_footers",      "n_last_bits",
    "n_window_footers", "n_window_headers", "num_chips",         "package_len",    "timing_mask",
    "timing_shift",     "windmask"};
constexpr std::size_t kFixedBytes = 8;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kFixedBytes) return 0;
  const auto models = tarn::board_models();
  const tarn::BoardModel& model = models[data[0] % models.size()];
  const std::uint32_t mask = data[5] | (data[6] << 8) | (data[7] << 16);
  std::size_t at = kFixedBytes;
  YAML::Node extra(YAML::NodeType::Map);
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    if (!(mask & (1u << k))) continue;
    if (at + 2 > size) return 0;
    extra[kKeys[k]] = static_cast<unsigned>(data[at] | (data[at + 1] << 8));
    at += 2;
  }
  if (mask & (1u << 22)) {
    if (at + 4 > size) return 0;
    extra["stop_word"] = std::string(reinterpret_cast<const char*>(data + at), 4);
    at += 4;
  }
  tarn::Params params(std::string(model.name), data[1], data[2] | (data[3] << 8), data[4], extra);

  auto parser = tarn::Parser::for_params(params);
  if (!parser) {
    check(model.format == nullptr);
    return 0;
  }
  const std::span<const std::uint8_t> event(data + at, size - at);
  auto validated = parser->fast_validate(event);
  auto record = parser->parse(event);
  if (!record) return 0;
  check(validated.has_value());

  // Every field has one list per slot (timing only for models that report it), and every
  // channel that has a time axis has one entry per window label and sample.
  const std::size_t slots = record->data.size();
  check(record->window_labels.size() == slots && record->time.size() == slots);
  check(record->timing.size() == (model.timing ? slots : 0));
  for (std::size_t c = 0; c < slots; ++c) {
    const auto& time = record->time[c];
    check(time.empty() || time.size() == record->window_labels[c].size() * params.samples);
    if (model.timing) check(record->timing[c].size() == record->window_labels[c].size());
  }
  // Formats whose windows each give a fixed number of values: that many per window label.
  const auto& cache = parser->params();
  std::optional<std::uint64_t> per_window;
  switch (model.kind) {
    case tarn::EventKind::Falkenv3:
    case tarn::EventKind::Dunmerev2:
      per_window = params.samples + cache.n_window_headers - 1;
      check(slots == params.channels);
      break;
    case tarn::EventKind::Falkenv3S:
    case tarn::EventKind::Belmorv3:
      per_window = params.samples + cache.n_channel_headers - 1;
      break;
    case tarn::EventKind::Corvix:
    case tarn::EventKind::Gralionv1:
    case tarn::EventKind::Hestrav1: per_window = params.samples; break;
    default: break;
  }
  if (per_window) {
    for (std::size_t c = 0; c < slots; ++c)
      check(record->data[c].size() == record->window_labels[c].size() * *per_window);
  }

  tarn::Pedestals pedestals;
  pedestals.data.assign(
      2, std::vector<std::vector<float>>(200, std::vector<float>(params.samples, 1.0f)));
  tarn::Event corrected = *record;
  (void)pedestals.correct(corrected, params);

  const tarn::Event records[] = {*record, corrected};
  std::string csv = tarn::events_to_csv(records, params);
  check(csv.size() >= 16 && csv.back() == '\n');
  return 0;
}
