// Event parsing from arbitrary bytes and parameters. A parse must either fail with an error
// kind or give a record whose lists agree with each other; whatever parses must also survive
// pedestal correction and CSV rendering (the shapes those meet in practice).
//
// Input: byte 0 picks the model and a set of extra keys, bytes 1-4 the channel, window and
// sample counts, bytes 5-12 the values of the chosen keys; the rest is the event.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <yaml-cpp/yaml.h>

#include "acq/csv_export.h"
#include "acq/parse/parser.h"
#include "acq/pedestal.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 13) return 0;
  const std::uint8_t choice = data[0];
  YAML::Node extra(YAML::NodeType::Map);
  const char* keys[] = {"n_event_headers", "n_window_headers", "n_footers", "n_last_bits",
                        "chan_shift",      "chanmask",         "windmask",  "databitmask"};
  for (int k = 0; k < 8; ++k)
    if (choice & (1u << k)) extra[keys[k]] = static_cast<unsigned>(data[5 + k] % 20 + (k >= 5 ? data[5 + k] * 256u : 0));
  const std::string model = (data[1] & 0x80) ? "dunmerev2" : "falkenv3";
  tarn::Params params(model, data[1] % 9, data[2] | (data[3] << 8), data[4] % 70, extra);

  auto parser = tarn::Parser::for_params(params);
  check(parser.has_value());
  const std::span<const std::uint8_t> event(data + 13, size - 13);
  auto validated = parser->fast_validate(event);
  auto record = parser->parse(event);
  if (!record) return 0;
  check(validated.has_value());

  const std::uint64_t per_window = params.samples + parser->params().n_window_headers - 1;
  check(record->data.size() == params.channels);
  for (std::size_t c = 0; c < params.channels; ++c) {
    check(record->data[c].size() == record->window_labels[c].size() * per_window);
    check(record->time[c].size() == record->window_labels[c].size() * params.samples);
  }

  tarn::Pedestals pedestals;
  pedestals.data.assign(2, std::vector<std::vector<float>>(200, std::vector<float>(params.samples, 1.0f)));
  tarn::Event corrected = *record;
  (void)pedestals.correct(corrected, params);

  const tarn::Event records[] = {*record, corrected};
  std::string csv = tarn::events_to_csv(records, params);
  check(csv.size() >= 16 && csv.back() == '\n');
  return 0;
}
