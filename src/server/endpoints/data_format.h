// PUT /server/data-format: the client names the board model and the two stop words (as
// hexadecimal text) that the packager cuts the board's stream with. A successful call
// replaces the configuration as a whole and (re)starts the packager; text that is not
// valid hexadecimal is refused and leaves the running packager as it was.
// Thread safety: the route is immutable and its handler reentrant.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include <tl/expected.hpp>

#include "base/hex.h"
#include "server/openapi.h"
#include "server/query_model.h"
#include "server/route.h"
#include "workers/packager_config.h"

namespace tarn {

// The query parameters of PUT /server/data-format; all three are required.
struct DataFormatConfig {
  std::string model;
  std::string events;
  std::string answers;

  // `events` is decoded before `answers`; the first failure ends the conversion, and the
  // error names the parameter and why it is not hexadecimal text. Empty stop words and an
  // answer stop word equal to the event stop word are refused too.
  tl::expected<PackagerConfig, std::string> parse() const;

  static constexpr std::string_view query_model_name = "DataFormatConfig";
  static auto query_fields() {
    return std::tuple{
        query_field(&DataFormatConfig::model, "model", "Board model", openapi::string_schema(),
                    "falkenv3"),
        query_field(&DataFormatConfig::events, "events", "Hex-encoded stop word for events.",
                    openapi::hex_schema(1), "FACEFACE"),
        query_field(&DataFormatConfig::answers, "answers", "Hex-encoded stop word for answers.",
                    openapi::hex_schema(1), "CAFE"),
    };
  }
};

Route data_format_route();

}  // namespace tarn
