// Metadata text from arbitrary bytes: reading must never crash, and whatever reads and
// writes must read back to the same metadata and write the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "acq/metadata.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto md = tarn::Metadata::from_yaml(text);
  if (!md) {
    check(md.error().kind() == tarn::MetadataError::Kind::Yaml);
    return 0;
  }
  for (const char* key : {"stop_word", "chan_shift", "windmask", "n_event_headers"}) {
    (void)md->params.extra_uint(key);
    (void)md->params.extra_string(key);
  }
  auto written = md->to_yaml();
  if (!written) return 0;
  auto again = tarn::Metadata::from_yaml(*written);
  check(again.has_value());
  check(again->params.model == md->params.model);
  check(again->params.channels == md->params.channels);
  check(again->params.windows == md->params.windows);
  check(again->params.samples == md->params.samples);
  auto rewritten = again->to_yaml();
  check(rewritten.has_value() && *rewritten == *written);
  return 0;
}
