// How the YAML 1.2 core schema types a plain scalar's text, shared by the metadata reader
// and the check that a document reads the same under YAML 1.1 (metadata_portability.h).
// Defined in metadata.cpp, next to the other core-schema rules the reader applies.
// Thread safety: a pure function.
#pragma once

#include <string_view>

namespace tarn {

enum class CoreScalar { Null, Bool, Int, Float, String };
CoreScalar core_scalar_type(std::string_view plain);

}  // namespace tarn
