// GET /server/models: the board models the server knows, each with the record its events
// parse into, the packager variant that cuts its stream, whether its events carry timing
// values, and the parameter keys its parser reads with their defaults, so that a client can
// offer a choice of model (and fill an acquisition's params) instead of a free text field.
// Also the one wording of "this model is unknown" used by the log and the status page, and
// the check of an acquisition's channel count against its model's limit.
// Thread safety: the route is immutable and its handler reentrant; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "server/route.h"

namespace tarn {

Route board_models_route();
// The "BoardModels" component and those it refers to.
void add_board_models_schemas(EndpointGroup& group);

// "falkenv3, dunmerev2, ...": every known model string, in table order.
std::string known_model_names();

// Why params naming `channels` channels of `model` are refused (more than the model's
// `max_channels`: every reader of the acquisition would size its records by them), or nullopt.
std::optional<std::string> too_many_channels(std::string_view model, std::uint64_t channels);

}  // namespace tarn
