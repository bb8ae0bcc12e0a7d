// GET /server/models: the board models the server knows, each with the record its events
// parse into, the packager variant that cuts its stream, whether its events carry timing
// values, and the parameter keys its parser reads with their defaults, so that a client can
// offer a choice of model (and fill an acquisition's params) instead of a free text field.
// Also the one wording of "this model is unknown" used by the log and the status page.
// Thread safety: the route is immutable and its handler reentrant; the functions are pure.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "server/route.h"

namespace tarn {

Route board_models_route();
boost::json::object board_models_schema();

// "falkenv3, dunmerev2, ...": every known model string, in table order.
std::string known_model_names();

}  // namespace tarn
