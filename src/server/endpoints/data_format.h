// PUT /server/data-format: the client names the board model and the two stop words (as
// hexadecimal text) that the packager cuts the board's stream with. A successful call
// replaces the configuration as a whole and (re)starts the packager; text that is not
// valid hexadecimal is refused and leaves the running packager as it was.
// Thread safety: the route is immutable and its handler reentrant.
#pragma once

#include <string>

#include <boost/json/array.hpp>
#include <tl/expected.hpp>

#include "server/request_decode.h"
#include "server/route.h"
#include "workers/packager_config.h"
#include "workers/packager_hex.h"

namespace tarn {

// The query parameters of PUT /server/data-format; all three are required.
struct DataFormatConfig {
  std::string model;
  std::string events;
  std::string answers;

  // `events` is decoded before `answers`; the first failure ends the conversion, and the
  // error names the parameter and why it is not hexadecimal text.
  tl::expected<PackagerConfig, std::string> parse() const;

  static tl::expected<DataFormatConfig, std::string> from_query(const QueryParams& query);
  static boost::json::array openapi_parameters();
  std::string debug() const;
};

Route data_format_route();

}  // namespace tarn
