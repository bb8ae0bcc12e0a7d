// The levels of log events, least severe first. Thread safety: a plain enumeration.
#pragma once

namespace tarn::log {

enum class Level : unsigned char { Trace, Debug, Info, Warn, Error };

}  // namespace tarn::log
